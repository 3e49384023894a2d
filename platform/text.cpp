// Joining text strings.
#include "text.h"

namespace platform {

void detail::TakeOverPiece(std::string& text, std::string& piece) {
  text.swap(piece);
  piece.clear();
}

}  // namespace platform
