// Call traces: captured cheaply as raw return addresses, turned into text only when reported.
#pragma once

#include <cstddef>

namespace platform {

// Hex digits of a printed code address: 8 in 32-bit builds, 16 in 64-bit builds.
inline constexpr int kAddressDigits = static_cast<int>(2 * sizeof(void*));

// Builds whose call traces stop at the program's main routine (their start-up code keeps no
// frame chain worth showing) and whose traces name the program's own routines and lines.
inline constexpr bool kTracesStopAtMain = sizeof(void*) == 4;

// Writes `value` as `digits` upper-case hex digits; returns the number of characters written.
int FormatHex(char* out, unsigned long long value, int digits);

// Formats one call-trace line without its line end: two blanks, "$" and the address.
// Returns its length; `out` must hold kCallTraceLineSize characters.
inline constexpr std::size_t kCallTraceLineSize = 512;
int FormatCallTraceLine(char* out, const void* address);

}  // namespace platform
