// Call traces: captured cheaply as raw return addresses, turned into text only when reported.
#pragma once

#include <cstddef>

namespace platform {

// Hex digits of a printed code address: 8 in 32-bit builds, 16 in 64-bit builds.
inline constexpr int kAddressDigits = static_cast<int>(2 * sizeof(void*));

// 32-bit builds: an error's call trace stops at the program's main routine (the start-up code
// keeps no frame chain worth showing), and call-trace lines name the program's own routines and
// source lines from the executable's line information.
inline constexpr bool kTracesStopAtMain = sizeof(void*) == 4;
inline constexpr bool kTracesNameRoutines = sizeof(void*) == 4;

// Writes `value` as `digits` upper-case hex digits; returns the number of characters written.
int FormatHex(char* out, unsigned long long value, int digits);

// Formats one call-trace line without its line end: two blanks, "$" and the address, and where
// line information names it, two blanks and "ROUTINE, line N of FILE".
// Returns its length; `out` must hold kCallTraceLineSize characters.
inline constexpr std::size_t kCallTraceLineSize = 512;
int FormatCallTraceLine(char* out, const void* address);

}  // namespace platform
