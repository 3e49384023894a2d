// Text strings: std::string holding bytes as they are (the default code page is UTF-8, so no
// operation here converts anything), and the join used to build a text from pieces.
#pragma once

#include <string>

namespace platform {

namespace detail {
void TakeOverPiece(std::string& text, std::string& piece);
}

// Appends `piece` to `text`, byte for byte, and leaves the piece empty. While `text` is still
// empty it takes over the piece's storage instead of copying it when that storage is the larger,
// so a text made of one long line is never copied. Inline: it joins every line of a text, each
// by one copy into the room the text already has.
inline void AppendText(std::string& text, std::string& piece) {
  if (text.empty() && piece.capacity() > text.capacity()) [[unlikely]]
    return detail::TakeOverPiece(text, piece);
  if (piece.size() == 1)
    text.push_back(piece[0]);
  else if (!piece.empty())
    text.append(piece.data(), piece.size());
  piece.clear();
}

}  // namespace platform
