// Call traces: captured cheaply as raw return addresses, turned into text only when reported.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform/os/os.h"

namespace platform {

// Hex digits of a printed code address: 8 in 32-bit builds, 16 in 64-bit builds.
inline constexpr int kAddressDigits = static_cast<int>(2 * sizeof(void*));

// 32-bit builds: an error's call trace stops at the program's main routine (the start-up code
// keeps no frame chain worth showing), and call-trace lines name the program's own routines and
// source lines from the executable's line information.
inline constexpr bool kTracesStopAtMain = sizeof(void*) == 4;
inline constexpr bool kTracesNameRoutines = sizeof(void*) == 4;

// Captures return addresses by walking the frame-pointer chain, innermost first, starting at the
// caller's return address: tens of nanoseconds. Every step is checked against the thread's stack
// bounds, since code built without frame pointers may leave any value in the frame register;
// such code is skipped over rather than shown. Frames of the routine that owns `outermost_frame`
// (an address from __builtin_frame_address) and of its callers are left out when it is not null;
// when it is null, a chain that ends before `capacity` (where code without frame pointers, such as
// the C library's start-up, called the routines it reaches) goes on with the system unwinder's
// frames beyond its end, which are asked for once per place where a chain ends.
int CaptureFrameChain(void** addresses, int capacity, const void* outermost_frame = nullptr);

// Captures the calling routine's trace, innermost first, starting in the calling routine itself,
// by the cheapest walk that is right on this target: the frame-pointer chain where frame
// pointers form one, else the system's unwinder. Never allocates, so the heap tracer can use it.
[[gnu::always_inline]] inline int CaptureCallTrace(void** addresses, int capacity) {
  return os::FramePointersFormChain() ? CaptureFrameChain(addresses, capacity)
                                      : os::CaptureStack(addresses, capacity);
}

// The call trace of an error raised at `raise_address`: from there up to the outermost traced
// frame (SetOutermostTracedFrame) in builds whose traces stop at main, else through up to
// `capacity` frames of the whole stack.
int CaptureErrorTrace(void** addresses, int capacity, void* raise_address);
// Where error traces end in builds whose traces stop at the program's main routine.
void SetOutermostTracedFrame(const void* frame);
// The call trace of a crash: the faulting instruction, then its callers, found like those of an
// error, or by the frame chain where the system's unwinder cannot leave the faulting instruction
// (a stack pointer that lies in no stack). Allocates nothing: it runs inside the crash handler.
int CaptureCrashTrace(void** addresses, int capacity, const os::Crash& crash);

// Writes `value` as `digits` upper-case hex digits; returns the number of characters written.
int FormatHex(char* out, unsigned long long value, int digits);
// Writes `value` in decimal, with a minus sign when negative; returns the number of characters
// written (at most 20). Allocates nothing, as FormatHex.
int FormatDecimal(char* out, long long value);

// Copies `parts` one after another into `out`, cut to `size` characters; returns the length.
// Allocates nothing, as FormatHex.
std::size_t FormatJoined(char* out, std::size_t size,
                         std::initializer_list<std::string_view> parts);

// Formats one call-trace line without its line end: two blanks, "$" and the address, and where
// line information names it, two blanks and "ROUTINE, line N of FILE".
// Returns its length; `out` must hold kCallTraceLineSize characters.
inline constexpr std::size_t kCallTraceLineSize = 512;
int FormatCallTraceLine(char* out, const void* address);

}  // namespace platform
