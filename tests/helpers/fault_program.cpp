// Test program: the program itself (src/vantrel.cpp is linked in), with one fault injected through
// the platform's seams as the environment asks, before anything else of the process runs:
//   VANTREL_FAULT="allocation N once"  the N-th allocation of the C allocator beneath the heap
//                                      tracer fails; "allocation N on": that one and every later
//   VANTREL_FAULT="read N once" (and "on"; write, open, close, ... every entry of syscalls.h by
//                                      its name) the N-th such system call fails, or that one and
//                                      every later
//   VANTREL_FAULT="interrupt"          POSIX: every system call is first interrupted by a signal
//                                      (EINTR), then goes through; a close closes all the same
//   VANTREL_FAULT_TALLY=PATH           the run's allocations and system calls, by kind, and the
//                                      calls interrupted, are written to PATH when it ends
// The black-box suite's sweeps run it for every failure point of a whole run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/os/allocator.h"
#include "platform/os/syscalls.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace {

using namespace platform;

enum Kind {
  kAllocation,
  kOpen,
  kRead,
  kWrite,
  kClose,
  kRemove,
  kNameStatus,
  kHandleStatus,
  kSeek,
  kPeek,
  kTee,
  kMakePipe,
  kWait,
  kSetBlocking,
  kMoveHandle,
  kReadLink,
  kKinds
};
constexpr const char* kKindNames[kKinds] = {
    "allocation",  "open",          "read",        "write",    "close", "remove",
    "name_status", "handle_status", "seek",        "peek",     "tee",   "make_pipe",
    "wait",        "set_blocking",  "move_handle", "read_link"};

// The error each kind of call fails with: one the system gives for such a call.
#if defined(_WIN32)
constexpr int kInterrupted = 0;
constexpr int kErrors[kKinds] = {0,
                                 ERROR_ACCESS_DENIED,
                                 ERROR_READ_FAULT,
                                 ERROR_WRITE_FAULT,
                                 ERROR_INVALID_HANDLE,
                                 ERROR_ACCESS_DENIED,
                                 ERROR_ACCESS_DENIED,
                                 ERROR_INVALID_HANDLE,
                                 ERROR_SEEK,
                                 ERROR_READ_FAULT,
                                 ERROR_CALL_NOT_IMPLEMENTED,
                                 ERROR_CALL_NOT_IMPLEMENTED,
                                 ERROR_CALL_NOT_IMPLEMENTED,
                                 ERROR_CALL_NOT_IMPLEMENTED,
                                 ERROR_CALL_NOT_IMPLEMENTED,
                                 ERROR_CALL_NOT_IMPLEMENTED};
#else
constexpr int kInterrupted = EINTR;
constexpr int kErrors[kKinds] = {0,   EACCES, EIO,    EIO,    EIO,    EACCES, EIO,    EIO,
                                 EIO, EIO,    EINVAL, EMFILE, ENOMEM, EBADF,  EMFILE, EACCES};
#endif

struct Fault {
  Kind kind = kKinds;  // none
  unsigned long at = 0;
  bool from_then_on = false;
  bool interrupt = false;
};
Fault fault;
unsigned long counts[kKinds];
bool interrupted[kKinds];  // the last call of the kind was interrupted: the next goes through
unsigned long interruptions = 0;
os::AllocatorCalls real_allocator;
os::SystemCalls real_calls;

// Counts a call of `kind`; true when it is the one to fail.
bool Fails(Kind kind) {
  unsigned long n = ++counts[kind];
  return fault.kind == kind && (n == fault.at || (fault.from_then_on && n > fault.at));
}

// True when this call of `kind` is to be interrupted: every other one, from the first on.
bool Interrupted(Kind kind) {
  if (!fault.interrupt) return false;
  interrupted[kind] = !interrupted[kind];
  interruptions += interrupted[kind];
  return interrupted[kind];
}

void* Allocate(std::size_t size) {
  return Fails(kAllocation) ? nullptr : real_allocator.allocate(size);
}
void* Reallocate(void* block, std::size_t size) {
  return Fails(kAllocation) ? nullptr : real_allocator.reallocate(block, size);
}

// The entry `member` of the table, failing as the fault says. A failed or interrupted close still
// gives the handle up, as the systems' own do.
template <Kind kind, auto member, typename... Args>
int (*Faulty(int (*)(Args...)))(Args...) {
  return [](Args... args) -> int {
    if constexpr (kind == kClose) {
      int error = (real_calls.*member)(args...);
      if (Fails(kind)) return kErrors[kind];
      return Interrupted(kind) ? kInterrupted : error;
    } else {
      if (Fails(kind)) return kErrors[kind];
      if (Interrupted(kind)) return kInterrupted;
      return (real_calls.*member)(args...);
    }
  };
}

Fault ParseFault(const char* text) {
  Fault parsed;
  char kind[16] = "", mode[8] = "";
  if (text != nullptr && std::strcmp(text, "interrupt") == 0 && kInterrupted != 0) {
    parsed.interrupt = true;
    return parsed;
  }
  if (text == nullptr || std::sscanf(text, "%15s %lu %7s", kind, &parsed.at, mode) < 2)
    return parsed;
  for (int k = 0; k < kKinds; ++k)
    if (std::strcmp(kind, kKindNames[k]) == 0) parsed.kind = static_cast<Kind>(k);
  parsed.from_then_on = std::strcmp(mode, "on") == 0;
  return parsed;
}

void WriteTally() {
  const char* path = std::getenv("VANTREL_FAULT_TALLY");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    for (int k = 0; k < kKinds; ++k) std::fprintf(file, "%s %lu\n", kKindNames[k], counts[k]);
    std::fprintf(file, "interrupted %lu\n", interruptions);
    std::fclose(file);
  }
}

// Before every other initialiser, so that the sweep sees the first allocation of the run too.
[[gnu::constructor(101)]] void InjectFault() {
  fault = ParseFault(std::getenv("VANTREL_FAULT"));
  real_allocator = os::Allocator();
  os::Allocator() = os::AllocatorCalls{Allocate, Reallocate, real_allocator.release};
  real_calls = os::Calls();
  using Calls = os::SystemCalls;
  Calls& calls = os::Calls();
  calls.open = Faulty<kOpen, &Calls::open>(calls.open);
  calls.read = Faulty<kRead, &Calls::read>(calls.read);
  calls.write = Faulty<kWrite, &Calls::write>(calls.write);
  calls.close = Faulty<kClose, &Calls::close>(calls.close);
  calls.remove = Faulty<kRemove, &Calls::remove>(calls.remove);
  calls.name_status = Faulty<kNameStatus, &Calls::name_status>(calls.name_status);
  calls.handle_status = Faulty<kHandleStatus, &Calls::handle_status>(calls.handle_status);
  calls.seek = Faulty<kSeek, &Calls::seek>(calls.seek);
  calls.peek = Faulty<kPeek, &Calls::peek>(calls.peek);
  calls.tee = Faulty<kTee, &Calls::tee>(calls.tee);
  calls.make_pipe = Faulty<kMakePipe, &Calls::make_pipe>(calls.make_pipe);
  calls.wait = Faulty<kWait, &Calls::wait>(calls.wait);
  calls.set_blocking = Faulty<kSetBlocking, &Calls::set_blocking>(calls.set_blocking);
  calls.move_handle = Faulty<kMoveHandle, &Calls::move_handle>(calls.move_handle);
  calls.read_link = Faulty<kReadLink, &Calls::read_link>(calls.read_link);
  std::atexit(WriteTally);
}

}  // namespace
