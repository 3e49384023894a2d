// Text strings: std::string holding bytes as they are (the default code page is UTF-8, so no
// operation here converts anything), and the join used to build a text from pieces.
#pragma once

#include <string>

namespace platform {

// Appends `piece` to `text`, byte for byte, and leaves the piece empty. While `text` is still
// empty it takes over the piece's storage instead of copying it when that storage is the larger,
// so a text made of one long line is never copied.
void AppendText(std::string& text, std::string& piece);

}  // namespace platform
