// Shut-down of the platform after the program's main routine, and crashes ending the run as
// run-time errors.
//
// Start-up (startup.cpp), in this order: the run-time library (standard handles, signals), the heap
// tracer (active from the first allocation on), the string, file and UTF-8 services, and the
// last-chance error handling. Shut-down runs in the reverse order; the heap tracer writes its
// final report after every service started after it has been finalised.
#pragma once

namespace platform {

// Ends the run: flushes standard output, finalises the platform, lets the heap tracer write its
// final report (which may change the status) and ends the process with the resulting status.
[[noreturn]] void ShutDown(int exit_status);

// From here on a crash of the program's code (an access violation, a bus error or a stack
// overflow: 216; a division by zero: 200; an illegal instruction or any other hardware exception:
// 217) ends the run as that run-time error at the faulting instruction: "Runtime error CODE at
// $ADDRESS" and the call trace of the faulting code on standard output, the heap tracer's notice
// instead of its report, and the code as the exit status.
void ReportCrashesAsRunErrors();

}  // namespace platform
