// Test seams of texts: a small limit of the text size check, to reach it with small texts, and
// how a test prints a text. Included only by the tests (and the source that keeps the limit).
#pragma once

#include <cstddef>
#include <iosfwd>

#include "platform/text/text.h"

namespace platform {

// The most bytes a text may hold from now on; 0 restores what a string can hold.
void SetTextSizeLimit(std::size_t limit);

// How the tests print a text: its bytes as a quoted string (defined in tests/unit/text_test.cpp).
void PrintTo(const Text& text, std::ostream* out);

}  // namespace platform
