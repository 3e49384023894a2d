// The closing wait's one-line read on each kind of standard input that can give back what is
// read beyond the line (a pipe, a stream socket, a file): exactly the line is consumed, and the
// rest waits for whoever reads next. POSIX; the Windows pipe is a black-box case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/console.h"
#include "platform/iocodes.h"

namespace {

using namespace platform;

// Input, what the read leaves of it.
const struct {
  const char* why;
  std::string input;
  std::string left;
} kCases[] = {
    {"LF", "one\ntwo\n", "two\n"},
    {"CR LF", "one\r\ntwo", "two"},
    {"a lone CR: the byte after it stays", "x\ry\n", "y\n"},
    {"a CR as the last byte", "abc\r", ""},
    {"byte 26 first stays", "\x1ay\n", "\x1ay\n"},
    {"byte 26 within the line ends it and stays", "ab\x1a\n", "\x1a\n"},
    {"no line end", "typed", ""},
    {"a line longer than a look, a CR at the edge of one", std::string(65535, 'x') + "\r\nrest",
     "rest"},
};

// `stream` on standard input (descriptor 0) while `body` runs.
void WithStandardInput(int stream, const std::function<void()>& body) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  dup2(stream, 0);
  body();
  dup2(saved, 0);
  close(saved);
}

std::string ReadToEnd(int fd) {
  std::string data;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, n);
  return data;
}

void WriteAll(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Runs the read with `make` (which fills a stream with the input and gives the end to read from)
// on standard input, and returns what is left there.
std::string LeftAfterTheRead(const std::function<int(const std::string&)>& make,
                             const std::string& input) {
  int stream = make(input);
  std::string left;
  WithStandardInput(stream, [&] {
    ReadLineFromInput();
    left = ReadToEnd(0);
  });
  close(stream);
  EXPECT_EQ(IoResult(), 0);
  return left;
}

TEST(ConsoleInputTest, TheReadTakesExactlyItsLine) {
  const std::pair<const char*, std::function<int(const std::string&)>> kKinds[] = {
      {"pipe",
       [](const std::string& input) {
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);  // room for the longest input
         WriteAll(ends[1], input);
         close(ends[1]);
         return ends[0];
       }},
      {"stream socket",
       [](const std::string& input) {
         int ends[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
         int room = 1 << 20;
         setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
         WriteAll(ends[1], input);
         close(ends[1]);
         return ends[0];
       }},
      {"file",
       [](const std::string& input) {
         std::FILE* file = std::tmpfile();
         WriteAll(fileno(file), input);
         int fd = dup(fileno(file));
         std::fclose(file);
         lseek(fd, 0, SEEK_SET);
         return fd;
       }},
  };
  for (const auto& [kind, make] : kKinds)
    for (const auto& c : kCases)
      EXPECT_EQ(LeftAfterTheRead(make, c.input), c.left) << kind << ": " << c.why;
}

}  // namespace
