// Joining text strings, and the size check of texts.
#include "platform/text/text.h"

#include <algorithm>

#include "platform/text/text_testing.h"

namespace platform {
namespace detail {
constinit std::size_t lowered_text_size_limit = 0;
}  // namespace detail

void SetTextSizeLimit(std::size_t limit) {
  // Room for a line end stays under every limit, which the join relies on.
  detail::lowered_text_size_limit = limit == 0 ? 0 : std::max<std::size_t>(limit, 2);
}

void detail::TakeOverPiece(std::string& text, std::string&& piece) {
  text.swap(piece);
  piece.clear();
}

}  // namespace platform
