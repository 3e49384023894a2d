// The console: lines to standard output, each ending in CR LF and passed on at once, and the
// one-line read from standard input. Operations leave an input/output code pending; the line
// operations below run the input/output check themselves after each step.
#pragma once

#include <string_view>

namespace platform {

// Writes `text` to standard output (buffered until the line ends); leaves a code on failure.
void Write(std::string_view text);
// Ends the line with CR LF and passes the line on; leaves a code on failure.
void WriteLn();
// Write(text), check, WriteLn(), check.
void WriteLine(std::string_view text);
// Reads up to and including the first line end (LF, CR, or CR LF) from standard input and
// discards it. The end of the input or an end-of-text mark ends it at once; nothing after the
// line end is consumed. Followed by the input/output check.
void ReadLineFromInput();
// Passes on whatever standard output still holds; used at shut-down.
void FlushStandardOutput();

}  // namespace platform
