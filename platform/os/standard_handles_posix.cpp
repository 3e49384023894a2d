// The POSIX standard handles, as start-up found them.
#include <unistd.h>

#include "platform/os/posix.h"

namespace platform::os {

namespace {

// A closed standard descriptor is answered by this handle, which names no descriptor: every read
// or write of it fails with EBADF, as a missing standard handle fails on Windows.
constexpr Handle kMissingStandardHandle = -2;

// The standard handles as start-up found them, by descriptor number.
Handle standard_handles[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};

bool IsClosedDescriptor(int fd) {
  FileStatus status;
  return Retried([&] { return Calls().handle_status(fd, status); }) == EBADF;
}

// Puts /dev/null (or, where there is none, the root directory) at `fd`, so that no file opened
// later takes the number of a standard descriptor. Should that fail, a file opened later may take
// the number; the standard handle is recorded as missing all the same.
void HoldWithPlaceholder(int fd) {
  Handle placeholder = kNoHandle;
  if (Retried([&] { return Calls().open("", OpenMode::kPlaceholder, placeholder); }) != 0 ||
      placeholder == fd)
    return;
  Retried([&] { return Calls().move_handle(placeholder, fd); });
  Close(placeholder);
}

}  // namespace

void HoldClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!IsClosedDescriptor(fd)) continue;
    HoldWithPlaceholder(fd);
    standard_handles[fd] = kMissingStandardHandle;
  }
}

Handle StandardInput() {
  return standard_handles[STDIN_FILENO];
}
Handle StandardOutput() {
  return standard_handles[STDOUT_FILENO];
}
Handle StandardError() {
  return standard_handles[STDERR_FILENO];
}
// Told apart by the record, not by number: a placeholder is not a standard handle.
bool IsStandardHandle(Handle handle) {
  return handle == StandardInput() || handle == StandardOutput() || handle == StandardError();
}

}  // namespace platform::os
