// The POSIX process: its preparation, its command line, its executable's path and its environment.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/os/posix.h"

namespace platform::os {

void PrepareProcess() {
  HoldClosedStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);
}

bool CommandLine(int&, char**&) {  // the arguments are the bytes the system passed
  return true;
}

namespace {

// Joins `directory`, a slash and `name` into `path` (PATH_MAX bytes); false when it does not fit.
bool JoinPath(std::string_view directory, std::string_view name, char* path) {
  if (directory.size() + 1 + name.size() >= PATH_MAX) return false;
  std::memcpy(path, directory.data(), directory.size());
  path[directory.size()] = '/';
  std::memcpy(path + directory.size() + 1, name.data(), name.size());
  path[directory.size() + 1 + name.size()] = '\0';
  return true;
}

// The executable a shell would start for a name without a slash, into `path`: the first PATH
// directory that holds an executable file of that name (an empty entry is the current
// directory). False when none does.
bool FindOnPath(std::string_view name, char* path) {
  const char* variable = std::getenv("PATH");
  std::string_view directories = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    FileStatus status;
    if (JoinPath(directory.empty() ? "." : directory, name, path) &&
        Retried([&] { return Calls().name_status(path, status); }) == 0 &&
        status.kind == FileKind::kRegular && access(path, X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    directories.remove_prefix(colon + 1);
  }
}

}  // namespace

// Allocates nothing, so that the heap report counts the same blocks with /proc or without.
void ExecutablePath(const char* argv0, char* buffer, std::size_t size) {
  std::size_t n = 0;
  if (Retried([&] { return Calls().read_link("/proc/self/exe", buffer, size - 1, n); }) == 0 &&
      n > 0) {
    buffer[n] = '\0';
    return;
  }
  // Without /proc: the path the program was started with. Called while the process is still in
  // the directory it started in, realpath() makes it absolute against that directory and
  // resolves links, as /proc does.
  static char found[PATH_MAX], resolved[PATH_MAX];
  std::string_view started = argv0;
  const char* path = argv0;
  if (!started.empty() && started.find('/') == std::string_view::npos && FindOnPath(started, found))
    path = found;
  if (realpath(path, resolved) != nullptr) path = resolved;
  std::size_t length = std::min(std::strlen(path), size - 1);
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
}

bool EnvironmentVariable(const char* name, char* buffer, std::size_t size) {
  const char* value = std::getenv(name);
  if (value == nullptr || std::strlen(value) >= size) return false;
  std::strcpy(buffer, value);
  return true;
}

}  // namespace platform::os
