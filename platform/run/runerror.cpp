// Run-time errors.
#include "platform/run/runerror.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/errors/calltrace.h"
#include "platform/errors/iocodes.h"
#include "platform/heaptrace/heaptrace.h"
#include "platform/lineinfo/lineinfo.h"
#include "platform/os/os.h"
#include "platform/text/console.h"

namespace platform {

std::size_t FormatRunError(char* out, int code, const void* address) {
  constexpr std::string_view kStart = "Runtime error ", kAt = " at $";
  std::size_t n = kStart.copy(out, kStart.size());
  n += FormatDecimal(out + n, code);
  n += kAt.copy(out + n, kAt.size());
  return n + FormatHex(out + n, reinterpret_cast<std::uintptr_t>(address), kAddressDigits);
}

void RunError(int code, void* address) {
  // The end of the run below releases what static objects hold, through the heap that may have
  // brought the run here: should that end in here again, the process ends at once with the code
  // already reported, since the C library's exit may not be called twice.
  static constinit bool ending = false;
  if (ending) os::EndProcess(code);
  ending = true;
  char line[kCallTraceLineSize];
  Write(std::string_view(line, FormatRunError(line, code, address)));
  WriteLn();
  FlushStandardOutput();
  IoResult();
  GlobalHeapTracer().WriteNoReport(code);
  StopLineInfo();
  std::exit(code);
}

void ReportHeapDamageAsRunErrors() {
  SetHeapDamageEnd(RunError);
}

}  // namespace platform
