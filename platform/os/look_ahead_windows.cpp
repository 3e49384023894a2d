// The Windows look at what waits on standard input without taking it: a file seeks back, a
// pipe is peeked.
#include <windows.h>

#include "platform/os/syscalls.h"

namespace platform::os {

// A pipe that can be peeked (under wine, one from a Unix pipe cannot: ERROR_NOT_SUPPORTED).
LookAhead LookAheadOf(Handle handle) {
  FileStatus status;
  if (Calls().handle_status(handle, status) != 0) return LookAhead::kNone;
  if (status.kind == FileKind::kRegular) return LookAhead::kSeekBack;
  if (status.kind != FileKind::kPipe && status.kind != FileKind::kNamedPipe)
    return LookAhead::kNone;
  std::size_t got = 0;
  int error = Calls().peek(handle, nullptr, 0, got);
  return error == 0 || error == ERROR_BROKEN_PIPE ? LookAhead::kPeekPipe : LookAhead::kNone;
}

int Peek(Handle handle, LookAhead, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  int error;
  while ((error = Calls().peek(handle, buffer, size, got)) == 0 && got == 0) {
    // A read of no bytes waits until the pipe holds some, or its writer has gone, and takes
    // nothing.
    std::size_t none = 0;
    if ((error = Calls().read(handle, buffer, 0, none)) != 0) break;
  }
  if (error != 0) got = 0;
  return error == ERROR_BROKEN_PIPE ? 0 : IoCodeFromSystemError(error);  // the end of the input
}

}  // namespace platform::os
