// The Windows stack: its capture for call traces and the thread's bounds.
#include <windows.h>

#include <cstdint>

#include "platform/os/os.h"
#include "platform/os/windows_modules.h"

namespace platform::os {

bool windows::InLoadedModule(const void* address) {
  HMODULE module;
  return address != nullptr && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCWSTR>(address), &module);
}

// The system's unwinder, stopping where a frame's address lies in no loaded module (wine leaves
// junk after the outermost frame).
int CaptureStack(void** addresses, int capacity) {
  int depth = RtlCaptureStackBackTrace(1, static_cast<DWORD>(capacity), addresses, nullptr);
  for (int i = 0; i < depth; ++i)
    if (!windows::InLoadedModule(addresses[i])) return i;
  return depth;
}

// i386 code keeps the classic chain, which is all the system's unwinder goes by there. x86-64 code
// may set its frame register at an offset into the frame that only its unwind data records, where
// many registers are saved: the word there is a local, not the caller's frame register.
bool FramePointersFormChain() {
  return sizeof(void*) == 4;
}

void StackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  // The thread information block, read from the segment register directly (the header's
  // accessor trips the compiler's bounds warning on i386).
  NT_TIB* tib;
  if constexpr (sizeof(void*) == 8)
    asm("movq %%gs:0x30, %0" : "=r"(tib));
  else
    asm("movl %%fs:0x18, %0" : "=r"(tib));
  low = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
  high = reinterpret_cast<std::uintptr_t>(tib->StackBase);
}

}  // namespace platform::os
