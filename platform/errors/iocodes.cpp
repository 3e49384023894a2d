// Input/output codes and the input/output check.
#include "platform/errors/iocodes.h"

#include "platform/errors/errors.h"

namespace platform {

// One shared slot keeps the earliest nonzero code until a read empties it for the next failure.
int detail::pending_io_code = 0;

using detail::pending_io_code;

void SetIoResult(int code) {
  if (pending_io_code == 0) pending_io_code = code;
}

int IoResult() {
  int code = pending_io_code;
  pending_io_code = 0;
  return code;
}

void detail::RaiseInOutError() {
  // Taking the code through IoResult empties the slot, so checks made while handling this error do
  // not raise it again.
  throw EInOutError(IoResult(), __builtin_return_address(0));
}

}  // namespace platform
