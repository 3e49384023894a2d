// Executable images: the readers of each format fill one Image, with the debug sections and the
// function symbols that the line information needs.
#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {

// Tries the file as ELF, then as PE; ReadElf refuses a file before it writes to the image, so
// ReadPe starts from an untouched one.
bool ReadImage(Bytes file, Image& image) {
  return ReadElf(file, image) || ReadPe(file, image);
}

// Names outside this list are ignored, and a later section of the same name replaces the earlier
// one.
void KeepDebugSection(Image& image, std::string_view name, Bytes bytes) {
  if (name == ".debug_line") image.debug_line = bytes;
  if (name == ".debug_line_str") image.debug_line_str = bytes;
  if (name == ".debug_str") image.debug_str = bytes;
  if (name == ".debug_info") image.debug_info = bytes;
  if (name == ".debug_abbrev") image.debug_abbrev = bytes;
  if (name == ".debug_addr") image.debug_addr = bytes;
  if (name == ".debug_ranges") image.debug_ranges = bytes;
  if (name == ".debug_rnglists") image.debug_rnglists = bytes;
}

std::string_view PlainName(std::string_view symbol, bool leading_underscore) {
  if (leading_underscore && !symbol.empty() && symbol[0] == '_') symbol.remove_prefix(1);
  symbol = symbol.substr(0, symbol.find('.'));
  // Only a simple mangled name is unwrapped: "_Z3foov" has length 3 and gives "foo", while
  // "_ZN..." stays mangled. A length beyond the remaining characters also leaves the symbol as it
  // is.
  if (symbol.size() > 2 && symbol.substr(0, 2) == "_Z" && symbol[2] >= '1' && symbol[2] <= '9') {
    std::size_t length = 0, at = 2;
    while (at < symbol.size() && symbol[at] >= '0' && symbol[at] <= '9')
      length = length * 10 + static_cast<std::size_t>(symbol[at++] - '0');
    if (length <= symbol.size() - at) return symbol.substr(at, length);
  }
  return symbol;
}

}  // namespace platform::lineinfo
