// Windows side of the operating-system interface: crashes of the program's code and the end of the
// process.
#include <windows.h>

#include <cstdint>

#include "os.h"
#include "os_windows_shared.h"

namespace platform::os {
namespace {

void (*crash_handler)(const Crash& crash) = nullptr;

// Stack kept in reserve for the handler after a stack overflow.
constexpr ULONG kCrashStackReserve = 64 * 1024;

CrashKind KindOfException(DWORD code) {
  switch (code) {
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return CrashKind::kDivisionByZero;
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:  // the page could not be read in: the bus error's kind
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_STACK_OVERFLOW:
      return CrashKind::kAccessViolation;
    default:
      return CrashKind::kOther;
  }
}

#if defined(__x86_64__)
const void* FramePointer(const CONTEXT& context) {
  return reinterpret_cast<const void*>(context.Rbp);
}

// One step of the system's unwinder from the frame of `context`'s program counter to its caller's,
// by the unwind data of the function there; a function without any is a leaf, whose return
// address is at the stack pointer.
void UnwindToCaller(CONTEXT& context) {
  DWORD64 image_base;
  PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
  if (function == nullptr) {
    context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
    context.Rsp += sizeof(DWORD64);
    return;
  }
  void* handler_data;
  DWORD64 establisher_frame;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data,
                   &establisher_frame, nullptr);
}

// Each step reads the stack at the frame's stack pointer: one that lies outside the thread's stack
// (a stack pointer the crashed code broke) ends the walk before the read.
int UnwindCrash(const CONTEXT& crash_context, void** addresses, int capacity) {
  std::uintptr_t low, high;
  StackBounds(low, high);
  CONTEXT context = crash_context;
  int depth = 0;
  while (depth < capacity && windows::InLoadedModule(reinterpret_cast<const void*>(context.Rip))) {
    addresses[depth++] = reinterpret_cast<void*>(context.Rip);
    if (context.Rsp < low || context.Rsp >= high) break;
    UnwindToCaller(context);
  }
  return depth;
}
#else
const void* FramePointer(const CONTEXT& context) {
  return reinterpret_cast<const void*>(context.Ebp);
}

// The i386 unwinder relies on frame pointers as the platform's own walk does: the callers'
// addresses come from that walk.
int UnwindCrash(const CONTEXT&, void**, int) {
  return 0;
}
#endif

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const CONTEXT& context = *info->ContextRecord;
  Crash crash{KindOfException(info->ExceptionRecord->ExceptionCode),
              info->ExceptionRecord->ExceptionAddress, FramePointer(context), &context};
  crash_handler(crash);
  EndProcess(217);  // the handler ends the process; should it not, the run still ends
}

}  // namespace

void HandleCrashes(void (*handler)(const Crash& crash)) {
  crash_handler = handler;
  ULONG reserve = kCrashStackReserve;
  SetThreadStackGuarantee(&reserve);
  SetUnhandledExceptionFilter(OnUnhandledException);
}

int CaptureCrashStack(const Crash& crash, void** addresses, int capacity) {
  if (capacity <= 0) return 0;
  int depth = UnwindCrash(*static_cast<const CONTEXT*>(crash.system), addresses, capacity);
  if (depth == 0) addresses[depth++] = crash.address;
  return depth;
}

// Not ExitProcess: that runs the libraries' detach code, which a crash may have left unusable.
void EndProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) Sleep(INFINITE);  // the process is ending; nothing of it runs on
}

}  // namespace platform::os
