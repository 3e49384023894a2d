// Windows errors as input/output codes, and their messages.
#include <windows.h>

#include <string>

#include "platform/os/os.h"

namespace platform::os {

namespace {
// The last error that became a code, for its message.
DWORD last_system_error = 0;
}  // namespace

int IoCodeFromSystemError(int system_error) {
  // Success (0) leaves the record alone, so an earlier error keeps its message until that is
  // taken.
  if (system_error != 0) last_system_error = static_cast<DWORD>(system_error);
  return IoCodeFromWindowsError(system_error);
}

std::string TakeSystemErrorMessage() {
  if (last_system_error == 0) return {};
  wchar_t* wide = nullptr;
  // The system allocates the text and stores its address in `wide`, hence the cast; inserts such
  // as %1 stay as they are, since no arguments are passed.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, last_system_error, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string message;
  if (length != 0) {
    // Measures first; with an explicit length no terminator is counted, so `message` gets exactly
    // the text's bytes.
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
    message.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), message.data(), size, nullptr,
                        nullptr);
  }
  // Still null when no message was found, which LocalFree accepts.
  LocalFree(wide);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  // Needs the number, so the reset comes after it.
  if (message.empty()) message = "system error " + std::to_string(last_system_error);
  last_system_error = 0;
  return message;
}

}  // namespace platform::os
