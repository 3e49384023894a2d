// The Windows standard handles, as the system holds them.
#include <windows.h>

#include "platform/os/os.h"

namespace platform::os {

namespace {

Handle Standard(DWORD which) {
  return reinterpret_cast<Handle>(GetStdHandle(which));
}

}  // namespace

Handle StandardInput() {
  return Standard((STD_INPUT_HANDLE));
}
Handle StandardOutput() {
  return Standard((STD_OUTPUT_HANDLE));
}
Handle StandardError() {
  return Standard((STD_ERROR_HANDLE));
}
bool IsStandardHandle(Handle handle) {
  return handle == StandardInput() || handle == StandardOutput() || handle == StandardError();
}

}  // namespace platform::os
