// The UTF-8 utility routine.
#pragma once

#include "platform/text/text.h"

namespace platform {

// Returns `text` made safe for display: only the bytes before the first NUL count; every byte that
// does not begin an accepted UTF-8 sequence becomes a space, and every control byte 0x01-0x1F then
// becomes "#" and its decimal value. Accepted sequences are the shortest forms of 1 to 4 bytes
// with lead bytes up to 0xF7; surrogates and values above U+10FFFF pass. Text made only of
// accepted sequences without bytes below 0x20 comes back unchanged: as the text itself, sharing
// its block.
Text ValidUTF8String(const Text& text);

}  // namespace platform
