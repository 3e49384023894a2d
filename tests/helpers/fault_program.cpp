// Test program: the program itself (src/vantrel.cpp is linked in), with one fault injected through
// the platform's seams as the environment asks, before anything else of the process runs:
//   VANTREL_FAULT="allocation N once"  the N-th allocation of the C allocator beneath the heap
//                                      tracer fails; "allocation N on": that one and every later
//   VANTREL_FAULT="read N" (write, open, close)  the N-th such system call fails once
//   VANTREL_FAULT_TALLY=PATH           the run's allocations and system calls, by kind, are
//                                      written to PATH when it ends
// The black-box suite's sweeps run it for every failure point of a whole run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/allocator.h"
#include "platform/syscalls.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace {

using namespace platform;

#if defined(_WIN32)
constexpr int kOpenError = ERROR_ACCESS_DENIED, kReadError = ERROR_READ_FAULT,
              kWriteError = ERROR_WRITE_FAULT, kCloseError = ERROR_INVALID_HANDLE;
#else
constexpr int kOpenError = EACCES, kReadError = EIO, kWriteError = EIO, kCloseError = EIO;
#endif

enum Kind { kAllocation, kRead, kWrite, kOpen, kClose, kKinds };
constexpr const char* kKindNames[kKinds] = {"allocation", "read", "write", "open", "close"};

struct Fault {
  Kind kind = kKinds;  // none
  unsigned long at = 0;
  bool from_then_on = false;
};
Fault fault;
unsigned long counts[kKinds];
os::AllocatorCalls real_allocator;
os::SystemCalls real_calls;

// Counts a call of `kind`; true when it is the one to fail.
bool Fails(Kind kind) {
  unsigned long n = ++counts[kind];
  return fault.kind == kind && (n == fault.at || (fault.from_then_on && n > fault.at));
}

void* Allocate(std::size_t size) {
  return Fails(kAllocation) ? nullptr : real_allocator.allocate(size);
}
void* Reallocate(void* block, std::size_t size) {
  return Fails(kAllocation) ? nullptr : real_allocator.reallocate(block, size);
}

int Open(std::string_view name, os::OpenMode mode, os::Handle& handle) {
  return Fails(kOpen) ? kOpenError : real_calls.open(name, mode, handle);
}
int Read(os::Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  return Fails(kRead) ? kReadError : real_calls.read(handle, buffer, size, got);
}
int Write(os::Handle handle, const void* data, std::size_t size, std::size_t& written) {
  return Fails(kWrite) ? kWriteError : real_calls.write(handle, data, size, written);
}
// A failed close still gives the handle up, as the systems' own do.
int Close(os::Handle handle) {
  int error = real_calls.close(handle);
  return Fails(kClose) ? kCloseError : error;
}

Fault ParseFault(const char* text) {
  Fault parsed;
  char kind[16] = "", mode[8] = "";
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
    std::fclose(file);
  }
}

// Before every other initialiser, so that the sweep sees the first allocation of the run too.
[[gnu::constructor(101)]] void InjectFault() {
  fault = ParseFault(std::getenv("VANTREL_FAULT"));
  real_allocator = os::Allocator();
  os::Allocator() = os::AllocatorCalls{Allocate, Reallocate, real_allocator.release};
  real_calls = os::Calls();
  os::Calls() = os::SystemCalls{Open, Read, Write, Close, real_calls.remove};
  std::atexit(WriteTally);
}

}  // namespace
