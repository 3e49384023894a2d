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

}  // namespace platform
