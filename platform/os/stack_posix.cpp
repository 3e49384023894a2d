// The POSIX stack: its capture for call traces and the main thread's bounds.
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>
#include <cstring>

#include "platform/os/os.h"

namespace platform::os {

namespace {

struct StackWalk {
  void** addresses;
  int capacity;
  int count;
  int skip;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* data) {
  auto& walk = *static_cast<StackWalk*>(data);
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  auto address = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (address == nullptr) return _URC_END_OF_STACK;
  walk.addresses[walk.count++] = address;
  return walk.count == walk.capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

int CaptureStack(void** addresses, int capacity) {
  if (capacity <= 0) return 0;
  StackWalk walk{addresses, capacity, 0, 1};  // skip this function's own frame
  _Unwind_Backtrace(CollectFrame, &walk);
  return walk.count;
}

// The System V ABIs of both targets put the frame register right below the return address.
bool FramePointersFormChain() {
  return true;
}

namespace {

// The main thread's stack, from what the system handed the process: the kernel puts the program's
// file name at the very top of it (AT_EXECFN), and the stack may grow down by its resource limit
// from there. Nothing here allocates, unlike the C library's thread attributes, which read a file
// of the system's through its streams. False when they cannot be learned.
bool LearnStackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  auto here = reinterpret_cast<std::uintptr_t>(&name);
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (name == nullptr || page == 0 || page & (page - 1)) return false;
  high = (reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + page) & ~(page - 1);
  if (high <= here) return false;  // not the stack this code runs on
  rlimit limit;
  std::uintptr_t size = high - page;  // no limit: as far down as the address space goes
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < size)
    size = static_cast<std::uintptr_t>(limit.rlim_cur);
  low = high - size;
  return low < here;
}

}  // namespace

void StackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  // The program has one thread, so its stack is looked up once; a failure is remembered too, and
  // leaves an empty range.
  static bool learned = false;
  static std::uintptr_t stack_low = 0, stack_high = 0;
  if (!learned && !LearnStackBounds(stack_low, stack_high)) stack_low = stack_high = 0;
  learned = true;
  low = stack_low;
  high = stack_high;
}

}  // namespace platform::os
