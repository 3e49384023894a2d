// Joining text strings, and the size check of texts.
#include "text.h"

namespace platform {
namespace detail {
constinit std::size_t test_text_size_limit = 0;
}  // namespace detail

namespace {
// Room the loader's own join of CR LF needs after the text joined so far.
constexpr std::size_t kLineEndRoom = 2;
}  // namespace

void SetTextSizeLimit(std::size_t limit) {
  detail::test_text_size_limit = limit;
}

void AppendText(std::string& text, std::string& piece) {
  CheckedTextSize({text.size(), piece.size(), kLineEndRoom});
  // An empty text takes the piece's storage over when that is the larger.
  if (text.empty() && piece.capacity() > text.capacity())
    text.swap(piece);
  else
    text += piece;
  piece.clear();
}

}  // namespace platform
