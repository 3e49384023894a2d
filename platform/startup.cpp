// The command line, and the end of the run.
#include "startup.h"

#include <cstdlib>
#include <string>

#include "calltrace.h"
#include "console.h"
#include "heaptrace.h"
#include "iocodes.h"
#include "lineinfo.h"
#include "os.h"

namespace platform {
namespace {

char executable_path[4096];
int argument_count = 0;
char** arguments = nullptr;

}  // namespace

int ArgumentCount() {
  return argument_count;
}
const char* Argument(int index) {
  return index == 0 ? executable_path : arguments[index];
}

void SetCommandLine(int argc, char** argv) {
  os::CommandLine(argc, argv);
  os::ExecutablePath(executable_path, sizeof executable_path);
  argument_count = argc;
  arguments = argv;
}

void ShutDown(int exit_status) {
  FlushStandardOutput();
  IoResult();  // a failure of that last flush has no one left to report to
  exit_status = GlobalHeapTracer().WriteFinalReport(exit_status);
  StopLineInfo();  // after the report, whose call traces use it
  std::exit(exit_status);
}

void RunError(int code, void* address) {
  char line[kCallTraceLineSize];
  Write("Runtime error ");
  Write(std::to_string(code));
  Write(" at $");
  Write(std::string_view(
      line, FormatHex(line, reinterpret_cast<std::uintptr_t>(address), kAddressDigits)));
  WriteLn();
  FlushStandardOutput();
  IoResult();
  GlobalHeapTracer().WriteNoReport(code);
  StopLineInfo();
  std::exit(code);
}

}  // namespace platform
