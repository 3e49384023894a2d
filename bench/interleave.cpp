// Runs short commands by turns, each once a round in a shuffled order, and prints each one's
// median wall time. A process that starts in well under a millisecond is timed against a peer
// only when the two run in the same moments: the machine's speed drifts between batches by more
// than the differences looked for, so one batch of each (what a benchmark tool does) misleads.
//
//   interleave ROUNDS NAME COMMAND [NAME COMMAND]...
//
// COMMAND is a program and its arguments split at spaces, found on PATH; it runs with standard
// input and output on /dev/null. Ten rounds run first untimed. Each line printed is
// "NAME<TAB>median seconds".
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kUntimedRounds = 10;

struct Command {
  std::string name;
  std::vector<std::string> words;
  std::vector<double> seconds;
};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Runs the command to its end and returns how long that took, or a negative time when it could
// not start or did not end normally.
double TimeOnce(Command& command, const posix_spawn_file_actions_t& streams) {
  std::vector<char*> argv;
  for (std::string& word : command.words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const double start = Now();
  pid_t child;
  if (posix_spawnp(&child, argv[0], &streams, nullptr, argv.data(), environ) != 0) return -1;
  int status;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return Now() - start;
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0 || std::atoi(argv[1]) < 1) {
    std::fprintf(stderr, "usage: interleave ROUNDS NAME COMMAND [NAME COMMAND]...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<Command> commands;
  for (int i = 2; i + 1 < argc; i += 2) commands.push_back({argv[i], Words(argv[i + 1]), {}});

  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  posix_spawn_file_actions_addopen(&streams, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&streams, 1, "/dev/null", O_WRONLY, 0);

  std::vector<std::size_t> order(commands.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(1);
  for (int round = 0; round < kUntimedRounds + rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i : order) {
      const double seconds = TimeOnce(commands[i], streams);
      if (seconds < 0) {
        std::fprintf(stderr, "interleave: %s did not run to its end\n", commands[i].name.c_str());
        return 1;
      }
      if (round >= kUntimedRounds) commands[i].seconds.push_back(seconds);
    }
  }
  for (const Command& command : commands)
    std::printf("%s\t%.9f\n", command.name.c_str(), Median(command.seconds));
  return 0;
}
