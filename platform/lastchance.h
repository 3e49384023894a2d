// The last-chance report of an error that escaped the program's main routine: first the lines of
// the application's error hook, then the run-time library's own report, all on standard output.
#pragma once

#include <string_view>

#include "errors.h"

namespace platform {

void ReportEscapedError(const Exception& error);
// For errors of other kinds; `trace` holds the raising address first and may be empty.
void ReportEscapedError(std::string_view class_name, std::string_view message, void* const* trace,
                        int depth);
// For memory that ran out so far that not even the language run-time could make an error: the
// out-of-memory report without address or trace, and without the error hook's log file, whose
// name the system may need memory to take (its lines go to standard output).
void ReportMemoryGone();

}  // namespace platform
