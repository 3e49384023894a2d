// The last-chance report of an escaped error.
#include "lastchance.h"

#include <cstdint>
#include <string>

#include "calltrace.h"
#include "console.h"
#include "iocodes.h"

namespace platform {
namespace {

// The report is the last thing the run says; a console that fails to take it has no one to tell.
void Line(std::string_view text) {
  Write(text);
  WriteLn();
  IoResult();
}

void TraceLines(void* const* trace, int depth) {
  char line[kCallTraceLineSize];
  for (int i = 0; i < depth; ++i) Line(std::string_view(line, FormatCallTraceLine(line, trace[i])));
}

// "Exception at ADDRESS: CLASS:" LF "MESSAGE." cut to 255 characters.
std::string RunTimeReport(std::string_view class_name, std::string_view message, void* address) {
  char hex[2 * sizeof(void*)];
  std::string text = "Exception at ";
  text.append(hex, FormatHex(hex, reinterpret_cast<std::uintptr_t>(address), kAddressDigits));
  text.append(": ").append(class_name).append(":\n").append(message);
  if (message.empty() || message.back() != '.') text += '.';
  if (text.size() > 255) text.resize(255);
  return text;
}

}  // namespace

void ReportEscapedError(std::string_view class_name, std::string_view message, void* const* trace,
                        int depth) {
  Line("An error escaped the main routine; the application's error hook reports it:");
  Line(std::string("  Sender=").append(class_name));
  Line(std::string("  Exception=").append(message));
  Line("  Stack trace:");
  TraceLines(trace, depth);
  Line(std::string("TApplication.HandleException ").append(message));
  Line("  Stack trace:");
  TraceLines(trace, depth);
  Line(RunTimeReport(class_name, message, depth > 0 ? trace[0] : nullptr));
}

void ReportEscapedError(const Exception& error) {
  ReportEscapedError(error.ClassName(), error.Message(), error.Trace(), error.TraceDepth());
}

}  // namespace platform
