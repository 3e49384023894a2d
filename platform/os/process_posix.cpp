// The POSIX process: its preparation, its command line, its executable's path and its environment.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/auxv.h>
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

// The absolute name the program was started by (execve's, AT_EXECFN) with its symbolic links
// resolved as realpath() resolves them, into `path` (PATH_MAX bytes): the executable that
// /proc/self/exe names, without the first look into /proc, which costs a short run more than the
// links of all the name's parts. Each link is read through the system-call table. False for a
// relative name, and where a part cannot be read.
bool ResolvedStartName(char* path) {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr || name[0] != '/' || std::strlen(name) >= PATH_MAX) return false;
  constexpr int kMostLinks = 40;  // as the system follows at most
  static char rest_of_name[PATH_MAX], joined[PATH_MAX], target[PATH_MAX];
  std::strcpy(rest_of_name, name);
  std::string_view rest = rest_of_name;  // the parts not resolved yet
  std::size_t length = 0;                // of `path`, which never ends in a slash ("": the root)
  int links = 0;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      while (length > 0 && path[--length] != '/') {
      }
      continue;
    }
    if (length + 1 + part.size() >= PATH_MAX) return false;
    std::size_t parent = length;
    path[length] = '/';
    std::memcpy(path + length + 1, part.data(), part.size());
    length += 1 + part.size();
    path[length] = '\0';
    std::size_t got = 0;
    int error = Retried([&] {
      return Calls().read_link(std::string_view(path, length), target, sizeof target, got);
    });
    if (error == EINVAL) continue;  // not a link
    if (error != 0 || got == 0 || got == sizeof target || ++links > kMostLinks ||
        got + 1 + rest.size() >= sizeof joined)
      return false;
    // The link's target takes its place, before the parts that follow it.
    std::memcpy(joined, target, got);
    joined[got] = '/';
    std::memcpy(joined + got + 1, rest.data(), rest.size());
    std::size_t joined_length = got + 1 + rest.size();
    std::memcpy(rest_of_name, joined, joined_length);
    rest = std::string_view(rest_of_name, joined_length);
    length = target[0] == '/' ? 0 : parent;
  }
  if (length == 0) path[length++] = '/';
  path[length] = '\0';
  return true;
}

}  // namespace

// Allocates nothing, so that the heap report counts the same blocks whichever way the path is
// found.
void ExecutablePath(const char* argv0, char* buffer, std::size_t size) {
  static char found[PATH_MAX], resolved[PATH_MAX];
  const char* path = resolved;
  if (!ResolvedStartName(resolved)) {
    std::size_t n = 0;
    if (Retried([&] { return Calls().read_link("/proc/self/exe", buffer, size - 1, n); }) == 0 &&
        n > 0) {
      buffer[n] = '\0';
      return;
    }
    // Without /proc: the path the program was started with. Called while the process is still in
    // the directory it started in, realpath() makes it absolute against that directory and
    // resolves links, as /proc does.
    std::string_view started = argv0;
    path = argv0;
    if (!started.empty() && started.find('/') == std::string_view::npos &&
        FindOnPath(started, found))
      path = found;
    if (realpath(path, resolved) != nullptr) path = resolved;
  }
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
