// Test seam of the UTF-8 routine: the check on its own, for tests, fuzz targets and benchmarks
// that compare it with a reference. Included only by them.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The length of the leading part of `text` that ValidUTF8String leaves as it is: whole accepted
// sequences without bytes below 0x20.
std::size_t CleanUtf8Prefix(std::string_view text);

}  // namespace platform
