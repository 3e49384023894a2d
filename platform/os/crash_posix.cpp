// POSIX side of the operating-system interface: crashes of the program's code and the end of the
// process.
#include <signal.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdint>

#include "platform/os/os.h"

namespace platform::os {
namespace {

void (*crash_handler)(const Crash& crash) = nullptr;

// The crash handler's own stack: after a stack overflow the thread's stack has no room left.
alignas(16) char crash_stack[128 * 1024];

CrashKind KindOfSignal(int signal, int code) {
  if (signal == SIGFPE && (code == FPE_INTDIV || code == FPE_FLTDIV))
    return CrashKind::kDivisionByZero;
  if (signal == SIGSEGV || signal == SIGBUS) return CrashKind::kAccessViolation;
  return CrashKind::kOther;
}

// The program counter and the frame pointer where the signal interrupted the thread.
#if defined(__x86_64__)
constexpr int kProgramCounter = REG_RIP, kFramePointer = REG_RBP;
#else
constexpr int kProgramCounter = REG_EIP, kFramePointer = REG_EBP;
#endif

void OnCrashSignal(int signal, siginfo_t* info, void* system) {
  const auto& registers = static_cast<const ucontext_t*>(system)->uc_mcontext;
  Crash crash{KindOfSignal(signal, info->si_code),
              reinterpret_cast<void*>(registers.gregs[kProgramCounter]),
              reinterpret_cast<const void*>(registers.gregs[kFramePointer]), system};
  crash_handler(crash);
  _exit(217);  // the handler ends the process; should it not, the run still ends
}

// A stack overflow faults a little below the stack's lowest address: the faulting frame still
// counts as on the stack within this much.
constexpr std::uintptr_t kOverflowReach = 64 * 1024;

struct CrashWalk {
  const Crash& crash;
  void** addresses;
  int capacity;
  int count;
  std::uintptr_t low, high;  // the stack the crashed code ran on
};

// Skips the handler's own frames and the signal's frame up to the faulting instruction, whose
// frame the unwinder knows as interrupted by a signal, with its program counter unchanged. From
// there on each step reads the stack at the frame's own stack pointer: one that lies outside the
// stack the crashed code ran on (a stack pointer the code broke) ends the walk before the read.
_Unwind_Reason_Code CollectCrashFrame(_Unwind_Context* context, void* data) {
  auto& walk = *static_cast<CrashWalk*>(data);
  auto address = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (walk.count == 0 && address != walk.crash.address) return _URC_NO_REASON;
  if (address == nullptr) return _URC_END_OF_STACK;
  walk.addresses[walk.count++] = address;
  std::uintptr_t stack_pointer = _Unwind_GetCFA(context);
  if (stack_pointer < walk.low || stack_pointer >= walk.high) return _URC_END_OF_STACK;
  return walk.count == walk.capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

void HandleCrashes(void (*handler)(const Crash& crash)) {
  crash_handler = handler;
  // What the handler relies on is looked up now: finding it later could allocate.
  std::uintptr_t low, high;
  StackBounds(low, high);
  void* warm_up[1];
  CaptureStack(warm_up, 1);

  stack_t stack{};
  stack.ss_sp = crash_stack;
  stack.ss_size = sizeof crash_stack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  // The crash signals stay open while the handler runs: a crash inside it comes back to it, which
  // then ends the process at once (a blocked one would kill the process with the signal instead).
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigset_t crash_signals;
  sigemptyset(&crash_signals);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    sigaction(signal, &action, nullptr);
    sigaddset(&crash_signals, signal);
  }
  // A process inherits its signal mask: started with a crash signal blocked (by a supervisor or
  // a shell), it would be killed by its first fault with no report, whatever handler it has.
  sigprocmask(SIG_UNBLOCK, &crash_signals, nullptr);
}

int CaptureCrashStack(const Crash& crash, void** addresses, int capacity) {
  if (capacity <= 0) return 0;
  std::uintptr_t low, high;
  StackBounds(low, high);
  CrashWalk walk{crash, addresses, capacity, 0, low > kOverflowReach ? low - kOverflowReach : 0,
                 high};
  _Unwind_Backtrace(CollectCrashFrame, &walk);
  if (walk.count == 0) addresses[walk.count++] = crash.address;  // the unwinder lost its way
  return walk.count;
}

void EndProcess(int status) {
  _exit(status);
}

}  // namespace platform::os
