/*
 * Cuts the text at its first 0x1A byte, if there is one, and rejoins its lines with CRLF, whether
 * CR, LF or CRLF ended them.
 */
#include "loader_reference.h"

#include <vector>

std::string ReferenceLoad(const std::string& bytes) {
  std::string text = bytes.substr(0, bytes.find('\x1A'));
  std::vector<std::string> lines;
  std::string line;
  bool open_line = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Skips the LF of a pair, so "a\r\nb" gives two lines, not three.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
      open_line = false;
    } else {
      line += text[i];
      open_line = true;
    }
  }
  // Keeps an unterminated last line; "a\n" adds no empty second one.
  if (open_line) lines.push_back(line);
  std::string joined;
  for (const std::string& l : lines) {
    if (!joined.empty()) joined += "\r\n";
    joined += l;
  }
  return joined;
}
