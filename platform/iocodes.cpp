// Input/output codes, their messages and the input/output check.
#include "iocodes.h"

#include <cstdio>

#include "errors.h"

namespace platform {

// One pending code is shared by the functions below, with 0 meaning none: SetIoResult fills it
// only while it is 0, and IoResult empties it. With 2 then 103 set, 2 stays until it is taken.
int detail::pending_io_code = 0;

using detail::pending_io_code;

std::string IoCodeMessage(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "Access denied";
    case 6:
      return "Invalid file handle";
    case 15:
      return "Invalid drive specified";
    case 100:
      return "Read past end of file";
    case 101:
      return "Disk Full";
    case 102:
      return "File not assigned";
    case 103:
      return "File not open";
    case 104:
      return "File not open for input";
    case 105:
      return "File not open for output";
    case 106:
      return "Invalid input";
  }
  // The longest int, eleven characters with its sign, makes 36 characters plus the terminator, so
  // nothing is cut.
  char text[48];
  std::snprintf(text, sizeof text, "Unknown Run-Time error : %3.3d", code);
  return text;
}

void SetIoResult(int code) {
  if (pending_io_code == 0) pending_io_code = code;
}

int IoResult() {
  int code = pending_io_code;
  pending_io_code = 0;
  return code;
}

void detail::RaiseInOutError() {
  // Taking the code through IoResult clears it, so a handler starts with none pending.
  throw EInOutError(IoResult(), __builtin_return_address(0));
}

}  // namespace platform
