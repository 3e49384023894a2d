// Test seam of the text files: a small read buffer, so that lines and CR LF pairs straddle
// refills. Included only by the tests.
#pragma once

#include <cstddef>

namespace platform {

// The read buffer size of files opened from now on.
void SetTextFileBufferSize(std::size_t size);

}  // namespace platform
