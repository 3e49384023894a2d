// The last-chance report of an escaped error.
#include "platform/run/lastchance.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "platform/errors/calltrace.h"
#include "platform/errors/iocodes.h"
#include "platform/os/cmdline.h"
#include "platform/os/os.h"
#include "platform/text/console.h"

namespace platform {
namespace {

// A line on standard output, given in parts so that nothing is joined in memory. The report is
// the last thing the run says; a console that fails to take it has no one to tell.
void Line(std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) Write(part);
  WriteLn();
  IoResult();
}

// The error hook's log file while the hook reports and has one; without one (kNoHandle, no
// handle at all) the hook's lines go to standard output.
os::Handle hook_log = os::kNoHandle;

// Set when not even the language run-time finds memory: nothing may be tried that raises an error.
bool memory_gone = false;

bool HasHookLog() {
  return hook_log != os::kNoHandle;
}

// The program file's name without directories and extension ("vantrel").
std::string_view ProgramName() {
  std::string_view name = os::Argument(0);
  name.remove_prefix(name.find_last_of("/\\") + 1);  // npos + 1 is 0
  std::size_t dot = name.rfind('.');
  return dot == 0 || dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The hook's log file: "--debug-log=NAME" on the command line, or else the environment variable
// named after the program with "_debuglog"; empty when neither names one. Built in static storage,
// as memory may be what ran out.
std::string_view HookLogName() {
  constexpr std::string_view kOption = "--debug-log=";
  constexpr std::string_view kSuffix = "_debuglog";
  for (int i = 1; i < os::ArgumentCount(); ++i) {
    std::string_view argument = os::Argument(i);
    if (argument.starts_with(kOption) && argument.size() > kOption.size())
      return argument.substr(kOption.size());
  }
  static char variable[512];
  static char value[4096];
  std::string_view program = ProgramName();
  if (program.size() + kSuffix.size() >= sizeof variable) return {};
  std::memcpy(variable, program.data(), program.size());
  std::memcpy(variable + program.size(), kSuffix.data(), kSuffix.size());
  variable[program.size() + kSuffix.size()] = '\0';
  return os::EnvironmentVariable(variable, value, sizeof value) ? value : "";
}

// Opens the hook's log file for appending (created when missing); when it cannot be opened, not
// even for want of memory for the system's form of its name, the hook's lines go to standard
// output as without one.
void OpenHookLog() {
  std::string_view name = memory_gone ? "" : HookLogName();
  os::Handle handle;
  try {
    if (!name.empty() && os::OpenForAppending(name, handle) == 0) hook_log = handle;
  } catch (const Exception&) {
  }
}

void CloseHookLog() {
  if (HasHookLog()) os::Close(hook_log);
  hook_log = os::kNoHandle;
}

// A line of the error hook, into its log file when it has one. A log that fails to take a line
// sends that line and the rest to standard output, so nothing is lost.
void HookLine(std::initializer_list<std::string_view> parts) {
  if (HasHookLog()) {
    bool written = true;
    for (std::string_view part : parts)
      written = written && os::WriteAll(hook_log, part.data(), part.size()) == 0;
    if (written && os::WriteAll(hook_log, "\r\n", 2) == 0) return;
    CloseHookLog();
  }
  Line(parts);
}

void TraceLines(void* const* trace, int depth) {
  char line[kCallTraceLineSize];
  for (int i = 0; i < depth; ++i)
    HookLine({std::string_view(line, FormatCallTraceLine(line, trace[i]))});
}

// "Exception at ADDRESS: CLASS:" LF "MESSAGE." cut to 255 characters, into `text`; returns its
// length.
constexpr std::size_t kRunTimeReportSize = 255;
std::size_t FormatRunTimeReport(char (&text)[kRunTimeReportSize], std::string_view class_name,
                                std::string_view message, void* address) {
  char hex[2 * sizeof(void*)];
  std::string_view address_text(
      hex, FormatHex(hex, reinterpret_cast<std::uintptr_t>(address), kAddressDigits));
  std::string_view full_stop = message.ends_with('.') ? "" : ".";
  return FormatJoined(text, sizeof text,
                      {"Exception at ", address_text, ": ", class_name, ":\n", message, full_stop});
}

}  // namespace

void ReportEscapedError(std::string_view class_name, std::string_view message, void* const* trace,
                        int depth) {
  OpenHookLog();
  HookLine({"An error escaped the main routine; the application's error hook reports it:"});
  HookLine({"  Sender=", class_name});
  HookLine({"  Exception=", message});
  HookLine({"  Stack trace:"});
  TraceLines(trace, depth);
  HookLine({"TApplication.HandleException ", message});
  HookLine({"  Stack trace:"});
  TraceLines(trace, depth);
  CloseHookLog();
  char report[kRunTimeReportSize];
  Line({std::string_view(
      report, FormatRunTimeReport(report, class_name, message, depth > 0 ? trace[0] : nullptr))});
}

void ReportMemoryGone() {
  memory_gone = true;
  ReportEscapedError("EOutOfMemory", "Out of memory", nullptr, 0);
}

void ReportEscapedError(const Exception& error) {
  ReportEscapedError(error.ClassName(), error.Message(), error.Trace(), error.TraceDepth());
}

}  // namespace platform
