// Joining text strings.
#include "text.h"

namespace platform {

void AppendText(std::string& text, std::string& piece) {
  if (text.empty())
    text.swap(piece);
  else
    text += piece;
  piece.clear();
}

}  // namespace platform
