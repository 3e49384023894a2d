// Input/output codes: every file and console operation leaves one pending instead of failing, and
// the check that follows it turns a pending code into an EInOutError.
#pragma once

#include "platform/errors/errors.h"

namespace platform {

// Codes the platform sets itself; others come from the operating system (os.h).
inline constexpr int kIoFileNotFound = 2;
inline constexpr int kIoFileNotAssigned = 102;
inline constexpr int kIoFileNotOpen = 103;

// Leaves `code` pending unless another code already is (the first failure is the one reported).
void SetIoResult(int code);
// Returns the pending code and clears it.
int IoResult();

namespace detail {
extern int pending_io_code;
// Raises EInOutError for the pending code, at the address it is called from.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseInOutError();
}  // namespace detail

// The input/output check: raises EInOutError for a pending code. Inline, since it follows every
// file and console operation; the error is raised at the check's own place in the caller.
inline void InOutCheck() {
  if (detail::pending_io_code != 0) detail::RaiseInOutError();
}

}  // namespace platform
