// The one rule from a Windows error number to an input/output code, for both systems: the Windows
// build applies it to GetLastError(), the POSIX build to the Windows error of each errno's fault
// (error_codes_posix.cpp), so that a fault reads the same on both.
#include "platform/os/os.h"

namespace platform::os {

int IoCodeFromWindowsError(int windows_error) {
  // The device errors, ERROR_WRITE_PROTECT (19) to ERROR_GEN_FAILURE (31), move up by 131.
  if (windows_error >= 19 && windows_error <= 31) return windows_error + 131;
  switch (windows_error) {
    case 32:   // ERROR_SHARING_VIOLATION
    case 145:  // ERROR_DIR_NOT_EMPTY
    case 183:  // ERROR_ALREADY_EXISTS: all three deny access
      return 5;
    case 112:  // ERROR_DISK_FULL
      return 101;
    case 206:  // ERROR_FILENAME_EXCED_RANGE
      return 3;
    default:
      return windows_error;
  }
}

}  // namespace platform::os
