// Joining text strings.
#include "text.h"

namespace platform {

void AppendText(std::string& text, std::string& piece) {
  // An empty text takes the piece's storage over when that is the larger.
  if (text.empty() && piece.capacity() > text.capacity())
    text.swap(piece);
  else
    text += piece;
  piece.clear();
}

}  // namespace platform
