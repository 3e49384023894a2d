// What the POSIX sources of the system layer share, and only they include: the one retry rule of
// the system calls, names in the system's form, and the input/output code of a failed transfer.
#pragma once

#include <errno.h>

#include <string>
#include <string_view>

#include "platform/os/os.h"
#include "platform/os/syscalls.h"

namespace platform::os {

// Waits until `handle` is ready (a standard handle left in non-blocking mode by another program,
// whose flags this process must not change); false when it cannot wait.
bool WaitUntilReady(Handle handle, Readiness readiness);

inline bool MustWait(int system_error) {
  return system_error == EAGAIN || system_error == EWOULDBLOCK;
}

// The one rule for a system call that did not get through: one that a signal interrupted is made
// again, and so is one on a handle in non-blocking mode (`waited_on`, when given) that was not
// ready, once the handle is. The one call never made again is close(), which gives the
// descriptor up even when interrupted (Close).
int Retried(auto call, Handle waited_on, Readiness readiness) {
  while (true) {
    int error = call();
    if (error == EINTR) continue;
    if (waited_on != kNoHandle && MustWait(error) && WaitUntilReady(waited_on, readiness)) continue;
    return error;
  }
}
int Retried(auto call) {
  return Retried(call, kNoHandle, Readiness::kInput);
}

// Translates a UTF-8 name to the system's form: a backslash separates directories here too, so
// ".\name" means "./name".
std::string NativeName(std::string_view name);

// Each standard descriptor the process was started without is held by a placeholder and
// recorded as missing.
void HoldClosedStandardDescriptors();

// A device fault met by a read or a write, as Windows tells them apart.
inline constexpr int kReadFault = 30;   // ERROR_READ_FAULT
inline constexpr int kWriteFault = 29;  // ERROR_WRITE_FAULT

// The code of a failed read or write: that of `fault` for a device fault (EIO), as the errno table
// says for every other error.
int TransferIoCode(int system_error, int fault);

}  // namespace platform::os
