// What the Windows sources of the operating-system layer share (stack_windows.cpp,
// crash_windows.cpp). Included by those alone.
#pragma once

namespace platform::os::windows {

// True when `address` lies in a module loaded into the process: a code address worth showing
// (wine leaves junk after the outermost frame of a stack).
bool InLoadedModule(const void* address);

}  // namespace platform::os::windows
