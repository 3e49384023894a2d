// The UTF-8 utility routine.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Returns `text` made safe for display: only the bytes before the first NUL count; every byte that
// does not begin an accepted UTF-8 sequence becomes a space, and every control byte 0x01-0x1F then
// becomes "#" and its decimal value. Accepted sequences are the shortest forms of 1 to 4 bytes
// with lead bytes up to 0xF7; surrogates and values above U+10FFFF pass. Text made only of
// accepted sequences without bytes below 0x20 comes back unchanged.
std::string ValidUTF8String(const std::string& text);

// The vector units the check can use; the widest the CPU has is chosen at start-up. Tests and
// benchmarks pick one to compare them; false when this CPU or build lacks it.
enum class Utf8CheckUnit { kScalar, kSse2, kAvx2, kAvx512 };
bool UseUtf8CheckUnit(Utf8CheckUnit unit);
// Goes back to the widest unit, as chosen at start-up.
void UseWidestUtf8CheckUnit();
// The length of the leading part of `text` that ValidUTF8String leaves as it is: whole accepted
// sequences without bytes below 0x20.
std::size_t CleanUtf8Prefix(std::string_view text);

}  // namespace platform
