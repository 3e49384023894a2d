// The end of the run, and crashes as run-time errors.
#include "startup.h"

#include <cstdlib>

#include "calltrace.h"
#include "console.h"
#include "errors.h"
#include "heaptrace.h"
#include "iocodes.h"
#include "lineinfo.h"
#include "os.h"
#include "runerror.h"

namespace platform {

void ShutDown(int exit_status) {
  FlushStandardOutput();
  IoResult();                 // a failure of that last flush has no one left to report to
  ReleaseOutOfMemoryError();  // started after the tracer: finalised before its report
  exit_status = GlobalHeapTracer().WriteFinalReport(exit_status);
  StopLineInfo();  // after the report, whose call traces use it
  std::exit(exit_status);
}

namespace {

int RunErrorOfCrash(os::CrashKind kind) {
  switch (kind) {
    case os::CrashKind::kDivisionByZero:
      return 200;
    case os::CrashKind::kAccessViolation:
      return 216;
    case os::CrashKind::kOther:
      break;
  }
  return 217;
}

// One line straight to standard output. The console's buffer is not used: the crash may have
// come from inside it.
void WriteCrashLine(char* line, std::size_t length) {
  line[length++] = '\r';
  line[length++] = '\n';
  os::WriteAll(os::StandardOutput(), line, length);
}

// Reports a crash as the run-time error of its kind with the call trace of the faulting code,
// then ends the process with that error's code. Only what is safe after a crash runs here: no
// allocation, no stream of the C library, no exit handlers. The status is decided first, and the
// run-time error's line and the heap tracer's notice are written before the walk of a stack the
// crash may have broken: a crash inside the handler ends the process at once with that status.
[[noreturn]] void ReportCrash(const os::Crash& crash) {
  static int decided_status = 0;
  if (decided_status != 0) os::EndProcess(decided_status);  // the report itself crashed
  int code = decided_status = RunErrorOfCrash(crash.kind);
  FlushStandardOutput();  // what the program wrote before the crash comes first
  IoResult();
  char line[kCallTraceLineSize + 2];
  WriteCrashLine(line, FormatRunError(line, code, crash.address));
  GlobalHeapTracer().WriteNoReport(code);
  void* trace[kErrorTraceDepth];
  int depth = CaptureCrashTrace(trace, kErrorTraceDepth, crash);
  for (int i = 0; i < depth; ++i)
    WriteCrashLine(line, static_cast<std::size_t>(FormatCallTraceLine(line, trace[i])));
  os::EndProcess(code);
}

}  // namespace

void ReportCrashesAsRunErrors() {
  os::HandleCrashes(ReportCrash);
}

}  // namespace platform
