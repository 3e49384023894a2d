// The POSIX look at what waits on standard input without taking it: a file seeks back, a socket
// peeks, a pipe is copied by tee(2).
#include <errno.h>

#include <algorithm>

#include "platform/os/posix.h"

namespace platform::os {

namespace {

// The private pipe into which tee(2) copies what waits in a pipe on standard input, so that it
// can be looked at while it stays where it is. Made on first use, kept for the run.
Handle look_pipe[2] = {kNoHandle, kNoHandle};

bool HaveLookPipe() {
  return look_pipe[0] != kNoHandle ||
         Retried([] { return Calls().make_pipe(look_pipe[0], look_pipe[1]); }) == 0;
}

// Takes the `size` bytes that the look pipe holds; its error number when a read fails.
int DrainLookPipe(void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    std::size_t got = 0;
    if (int error = Retried([&] { return Calls().read(look_pipe[0], bytes, size, got); }))
      return error;
    if (got == 0) return EIO;  // the copy is not there: never taken as what the input holds
    bytes += got;
    size -= got;
  }
  return 0;
}

// True when tee(2) copies from this pipe: it may be missing or forbidden where the system is
// confined. The probe waits for nothing; a byte it copies is taken from the look pipe again.
bool TeeWorks(Handle pipe) {
  if (!HaveLookPipe()) return false;
  std::size_t copied = 0;
  int error = Retried([&] { return Calls().tee(pipe, look_pipe[1], 1, false, copied); });
  char byte;
  if (error == 0 && copied > 0) error = DrainLookPipe(&byte, 1);
  return error == 0 || error == EAGAIN;
}

// One look at the front of a pipe: a copy by tee(2) into the look pipe, taken from there.
int LookIntoPipe(Handle pipe, void* buffer, std::size_t size, std::size_t& got) {
  int error = Retried([&] { return Calls().tee(pipe, look_pipe[1], size, true, got); }, pipe,
                      Readiness::kInput);
  return error == 0 && got > 0 ? DrainLookPipe(buffer, got) : error;
}

}  // namespace

LookAhead LookAheadOf(Handle handle) {
  FileStatus status;
  if (Retried([&] { return Calls().handle_status(handle, status); }) != 0) return LookAhead::kNone;
  switch (status.kind) {
    case FileKind::kRegular:
      return LookAhead::kSeekBack;
    case FileKind::kPipe:
      return TeeWorks(handle) ? LookAhead::kPeekPipe : LookAhead::kNone;
    case FileKind::kStreamSocket:
      return LookAhead::kPeekSocket;
    case FileKind::kMessageSocket:
      return LookAhead::kPeekMessage;
    default:
      return LookAhead::kNone;
  }
}

int Peek(Handle handle, LookAhead look_ahead, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  int error;
  if (look_ahead == LookAhead::kPeekPipe) {
    // The look pipe takes at most its capacity at once, 64 KiB or less.
    error = LookIntoPipe(handle, buffer, std::min<std::size_t>(size, 65536), got);
  } else {
    error =
        Retried([&] { return Calls().peek(handle, buffer, size, got); }, handle, Readiness::kInput);
  }
  if (error != 0) got = 0;
  return TransferIoCode(error, kReadFault);
}

}  // namespace platform::os
