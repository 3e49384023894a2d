// Test seam of the text size check: a small limit, to reach it with small texts. Included only
// by the tests.
#pragma once

#include <cstddef>

namespace platform {

// The most bytes a text may hold from now on; 0 restores what a string can hold.
void SetTextSizeLimit(std::size_t limit);

}  // namespace platform
