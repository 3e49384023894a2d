// Run-time errors: the end of a run that cannot go on (a heap damaged beyond use), reported as
// "Runtime error CODE at $ADDRESS" with the code as the exit status.
#pragma once

#include <cstddef>

namespace platform {

// "Runtime error CODE at $ADDRESS", without its line end, into `out` (kCallTraceLineSize bytes);
// returns its length. Formatted in place: the crash handler uses it too, where nothing may
// allocate.
std::size_t FormatRunError(char* out, int code, const void* address);

// Ends the run with a run-time error: reports the code and the address on standard output, lets
// the heap tracer write its notice instead of its report, stops the line-information service and
// ends the process with the code as the status.
[[noreturn]] void RunError(int code, void* address);

// Makes a heap that the tracer, beneath this layer, finds damaged beyond use end the run as
// run-time error 204; the process entry calls it first.
void ReportHeapDamageAsRunErrors();

}  // namespace platform
