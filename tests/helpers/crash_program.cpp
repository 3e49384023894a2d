// Test program: crashes on purpose, the way its argument names, so that the tests see how the
// platform reports a crash of the program's code (the program itself raises none).
//   crash_program null-write | divide-by-zero | illegal-instruction | stack-overflow |
//                 broken-stack-pointer | broken-frame-pointer | wild-release |
//                 damaged-heap-at-exit
// It directs the heap report to heaptrc.trc and keeps a block unreleased first, as a real run
// would have some.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/heaptrace/heaptrace.h"

namespace {

// Read at run time, so that the compiler cannot see the faults coming and put traps of its own
// in their place. Each crashing routine returns a value its caller uses: none of them may look
// like a routine that never returns.
int* volatile null_target = nullptr;
// No process maps its lowest 64 KiB: neither the block nor its header in front of it.
volatile std::uintptr_t wild_block = 0x10000;
volatile int one = 1, zero = 0;
volatile bool really = true;

std::string* kept_block = nullptr;
volatile std::size_t past_the_end = 16;
char* volatile damaged_block = nullptr;  // kept where the compiler must allocate it

// A block that a static object releases when the process ends, as many programs' statics do.
struct ReleasedAtExit {
  std::string* block = new std::string(64, 'y');
  ~ReleasedAtExit() { delete block; }
};

}  // namespace

// The operands come from calls, so that each crashing routine keeps a frame of its own, as
// most code that crashes does; the 32-bit builds find callers through the frames.
[[gnu::noinline]] int* NullTarget() {
  return null_target;
}
[[gnu::noinline]] int Zero() {
  return zero;
}
[[gnu::noinline]] bool Really() {
  return really;
}

// The sanitizers would report these faults themselves; the platform's handler is under test.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int WriteThroughNull() {
  *NullTarget() = 1;
  return 1;
}

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int DivideByZero() {
  volatile int quotient = one / Zero();  // kept in the frame: the division runs inside it
  return quotient;
}

[[gnu::noinline]] int ExecuteIllegalInstruction() {
  if (Really()) __builtin_trap();
  return 1;
}

[[gnu::noinline]] int OverflowStack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (really) return OverflowStack(depth + 1) + frame[0];
  return frame[0];
}

// The stack pointer set to an address no stack has, then used: the handler cannot rely on the
// crashed code's stack for anything.
[[gnu::noinline]] int BreakStackPointer() {
  if (Really()) {
#if defined(__x86_64__)
    asm volatile("mov $0x1000, %%rsp\n\tmov (%%rsp), %%rax" ::: "rax", "memory");
#else
    asm volatile("mov $0x1000, %%esp\n\tmov (%%esp), %%eax" ::: "eax", "memory");
#endif
  }
  return 1;
}

// The frame pointer set below the lowest address the stack may grow to, then used: the crash
// handler's own walk of the callers, where it follows the frame pointer, faults there again.
[[gnu::noinline]] int BreakFramePointer() {
  constexpr std::uintptr_t kBeyondTheStackLimit = std::uintptr_t{64} << 20;
  auto frame =
      (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - kBeyondTheStackLimit) &
      ~std::uintptr_t{15};
  if (Really()) {
#if defined(__x86_64__)
    asm volatile("mov %0, %%rbp\n\tmov (%%rbp), %%rax" ::"r"(frame) : "rax", "memory");
#else
    asm volatile("mov %0, %%ebp\n\tmov (%%ebp), %%eax" ::"r"(frame) : "eax", "memory");
#endif
  }
  return 1;
}

// A block the heap tracer never handed out, released: the tracer itself faults on its header.
[[gnu::noinline]] int ReleaseWildBlock() {
  ::operator delete(reinterpret_cast<void*>(wild_block));
  return Zero() + 1;  // the release is not the routine's last call
}

// With the quick trace off, a release checks the whole heap: one block written past its end makes
// the release a run-time error (204), whose end of the run releases the static object's block
// through the same damaged heap. The sanitizers would report the write past the end themselves.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int ReleaseFromADamagedHeap() {
  static ReleasedAtExit held;
  platform::quicktrace = false;
  damaged_block = new char[16];
  damaged_block[past_the_end] = 'x';
  delete kept_block;
  return Zero() + 1;
}

[[gnu::noinline]] int CrashAsAsked(const char* how) {
  if (std::strcmp(how, "null-write") == 0) return WriteThroughNull();
  if (std::strcmp(how, "divide-by-zero") == 0) return DivideByZero();
  if (std::strcmp(how, "illegal-instruction") == 0) return ExecuteIllegalInstruction();
  if (std::strcmp(how, "stack-overflow") == 0) return OverflowStack(0);
  if (std::strcmp(how, "broken-stack-pointer") == 0) return BreakStackPointer();
  if (std::strcmp(how, "broken-frame-pointer") == 0) return BreakFramePointer();
  if (std::strcmp(how, "wild-release") == 0) return ReleaseWildBlock();
  if (std::strcmp(how, "damaged-heap-at-exit") == 0) return ReleaseFromADamagedHeap();
  return 0;
}

int main(int argc, char** argv) {
  platform::SetHeapTraceOutput(".\\heaptrc.trc");
  kept_block = new std::string(64, 'x');
  int result = argc == 2 ? CrashAsAsked(argv[1]) : 0;
  return result == 0 ? 2 : 1;  // only an unknown way of crashing comes back
}
