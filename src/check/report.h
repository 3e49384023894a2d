// The checker's lines: the verdict of a file, the reason for a place in plain words, and the
// verbose lines of what the whole text holds.
#pragma once

#include <string>
#include <string_view>

#include "src/check/text_check.h"

namespace check {

// "NAME: OK", or "NAME: NotOK: line L, column C, byte B: REASON", without a line end.
std::string VerdictLine(std::string_view name, const Findings& findings);
// What the routine does at the place and why, beginning with its kind.
std::string Reason(const Place& place);
// The indented lines that -v adds after the verdict, each with its line end.
std::string VerboseLines(const Findings& findings);

}  // namespace check
