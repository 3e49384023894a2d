// Run-time errors.
#include "platform/run/runerror.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/errors/calltrace.h"
#include "platform/errors/iocodes.h"
#include "platform/lineinfo/lineinfo.h"
#include "platform/text/console.h"

namespace platform {
namespace {

using Notice = void (*)(int code);
constinit Notice run_error_notice = nullptr;

}  // namespace

std::size_t FormatRunError(char* out, int code, const void* address) {
  constexpr std::string_view kStart = "Runtime error ", kAt = " at $";
  std::size_t n = kStart.copy(out, kStart.size());
  n += FormatDecimal(out + n, code);
  n += kAt.copy(out + n, kAt.size());
  return n + FormatHex(out + n, reinterpret_cast<std::uintptr_t>(address), kAddressDigits);
}

void RunError(int code, void* address) {
  char line[kCallTraceLineSize];
  Write(std::string_view(line, FormatRunError(line, code, address)));
  WriteLn();
  FlushStandardOutput();
  IoResult();
  if (run_error_notice) run_error_notice(code);
  StopLineInfo();
  std::exit(code);
}

void SetRunErrorNotice(void (*notice)(int code)) {
  run_error_notice = notice;
}

}  // namespace platform
