// Input/output codes: every file and console operation leaves one pending instead of failing, and
// the check that follows it turns a pending code into an EInOutError.
#pragma once

#include <string>

namespace platform {

// Codes the platform sets itself; others come from the operating system (os.h).
inline constexpr int kIoFileNotFound = 2;
inline constexpr int kIoReadPastEnd = 100;
inline constexpr int kIoFileNotAssigned = 102;
inline constexpr int kIoFileNotOpen = 103;
inline constexpr int kIoFileNotOpenForInput = 104;
inline constexpr int kIoFileNotOpenForOutput = 105;

// The message of a code, e.g. "File not open" for 103, "Unknown Run-Time error : 042" for 42.
std::string IoCodeMessage(int code);

// Leaves `code` pending unless another code already is (the first failure is the one reported).
void SetIoResult(int code);
// Returns the pending code and clears it.
int IoResult();

// The input/output check: raises EInOutError for a pending code, raised at the caller's address.
[[gnu::noinline]] void InOutCheck();

}  // namespace platform
