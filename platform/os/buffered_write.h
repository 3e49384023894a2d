// The one loop of the platform's fixed output buffers (the console's, the heap tracer's), which
// allocate nothing so that they still work when memory has run out or at the end of the run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform::os {

// Appends `text` to `buffer`, of which `used` bytes are taken, calling `flush` each time the buffer
// is full; `flush` writes the buffer out and sets `used` to 0.
template <std::size_t kSize>
void BufferedWrite(char (&buffer)[kSize], std::size_t& used, std::string_view text, auto flush) {
  while (!text.empty()) {
    if (used == kSize) flush();
    std::size_t n = std::min(text.size(), kSize - used);
    std::memcpy(buffer + used, text.data(), n);
    used += n;
    text.remove_prefix(n);
  }
}

}  // namespace platform::os
