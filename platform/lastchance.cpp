// The last-chance report of an escaped error.
#include "lastchance.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "calltrace.h"
#include "cmdline.h"
#include "console.h"
#include "iocodes.h"
#include "os.h"

namespace platform {
namespace {

// The report is the last thing the run says; a console that fails to take it has no one to tell.
void Line(std::string_view text) {
  Write(text);
  WriteLn();
  IoResult();
}

// The error hook's log file while the hook reports and has one; without one (kNoHandle, no
// handle at all) the hook's lines go to standard output.
os::Handle hook_log = os::kNoHandle;

bool HasHookLog() {
  return hook_log != os::kNoHandle;
}

// The program file's name without directories and extension ("vantrel").
std::string_view ProgramName() {
  std::string_view name = Argument(0);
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
  for (int i = 1; i < ArgumentCount(); ++i) {
    std::string_view argument = Argument(i);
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

// Opens the hook's log file for appending (created when missing); when it cannot be opened, the
// hook's lines go to standard output as without one.
void OpenHookLog() {
  std::string_view name = HookLogName();
  os::Handle handle;
  if (!name.empty() && os::OpenForAppending(name, handle) == 0) hook_log = handle;
}

void CloseHookLog() {
  if (HasHookLog()) os::Close(hook_log);
  hook_log = os::kNoHandle;
}

// A line of the error hook, into its log file when it has one. A log that fails to take a line
// sends that line and the rest to standard output, so nothing is lost.
void HookLine(std::string_view text) {
  if (HasHookLog()) {
    if (os::WriteAll(hook_log, text.data(), text.size()) == 0 &&
        os::WriteAll(hook_log, "\r\n", 2) == 0)
      return;
    CloseHookLog();
  }
  Line(text);
}

void TraceLines(void* const* trace, int depth) {
  char line[kCallTraceLineSize];
  for (int i = 0; i < depth; ++i)
    HookLine(std::string_view(line, FormatCallTraceLine(line, trace[i])));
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
  OpenHookLog();
  HookLine("An error escaped the main routine; the application's error hook reports it:");
  HookLine(std::string("  Sender=").append(class_name));
  HookLine(std::string("  Exception=").append(message));
  HookLine("  Stack trace:");
  TraceLines(trace, depth);
  HookLine(std::string("TApplication.HandleException ").append(message));
  HookLine("  Stack trace:");
  TraceLines(trace, depth);
  CloseHookLog();
  Line(RunTimeReport(class_name, message, depth > 0 ? trace[0] : nullptr));
}

void ReportEscapedError(const Exception& error) {
  ReportEscapedError(error.ClassName(), error.Message(), error.Trace(), error.TraceDepth());
}

}  // namespace platform
