// Text strings: std::string holding bytes as they are (the default code page is UTF-8, so no
// operation here converts anything), the join used to build a text from pieces, and the size
// check of texts whose size comes from input.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/errors/errors.h"

namespace platform {

namespace detail {
extern std::size_t lowered_text_size_limit;  // 0: none; only tests lower it (text_testing.h)
void TakeOverPiece(std::string& text, std::string&& piece);
}  // namespace detail

// The most bytes a text may hold: what a string can hold, unless lowered.
inline std::size_t TextSizeLimit() {
  std::size_t limit = detail::lowered_text_size_limit;
  return limit != 0 ? limit : std::string().max_size();
}

// The size of a text made of parts whose sizes come from input, checked at every step so that
// it never wraps: raises EOutOfMemory, before anything is allocated or written, when the sum is
// more than `limit`. Inline, as the line reader checks every piece it appends.
inline std::size_t CheckedTextSize(std::initializer_list<std::size_t> sizes,
                                   std::size_t limit = TextSizeLimit()) {
  std::size_t total = 0;
  for (std::size_t size : sizes) {
    if (size > limit - total) [[unlikely]]
      RaiseOutOfMemory();
    total += size;
  }
  return total;
}

// Appends `piece` to `text`, byte for byte, and leaves the piece empty (its storage stays for the
// next piece, so the caller hands it over with std::move and fills it again). While `text` is still
// empty it takes over the piece's storage instead of copying it when that storage is the larger,
// so a text made of one long line is never copied. The joined text keeps two bytes of the limit
// free, for the line end the loader may join to it next: EOutOfMemory, with nothing changed, when
// it would not. Inline: it joins every line of a text, each by one copy into the room the text
// already has.
inline void AppendText(std::string& text, std::string&& piece) {
  constexpr std::size_t kLineEndRoom = 2;
  // CheckedTextSize({text.size(), piece.size(), kLineEndRoom}), spelled out: it runs for every
  // line, and a loop over a list costs it several times over.
  const std::size_t room = TextSizeLimit() - kLineEndRoom;  // every limit leaves room for one
  if (text.size() > room || piece.size() > room - text.size()) [[unlikely]]
    RaiseOutOfMemory();
  if (text.empty() && piece.capacity() > text.capacity()) [[unlikely]]
    return detail::TakeOverPiece(text, std::move(piece));
  if (piece.size() == 1)
    text.push_back(piece[0]);
  else if (!piece.empty())
    text.append(piece.data(), piece.size());
  piece.clear();
}

}  // namespace platform
