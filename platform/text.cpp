// Joining text strings, and the size check of texts.
#include "text.h"

#include "testing/text.h"

namespace platform {
namespace detail {
constinit std::size_t lowered_text_size_limit = 0;
}  // namespace detail

void SetTextSizeLimit(std::size_t limit) {
  detail::lowered_text_size_limit = limit;
}

void detail::TakeOverPiece(std::string& text, std::string&& piece) {
  text.swap(piece);
  piece.clear();
}

}  // namespace platform
