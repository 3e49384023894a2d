// The bounded byte reader that every part of the line information parses with.
#include <cstring>

#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {

// Bounded parsing of bytes: slices are checked against their section, and the reader's numbers,
// strings and sub-readers against its end. A number cut short yields 0 with ok_ false, so callers
// can parse on and test the state later.
Bytes Slice(Bytes file, std::uint64_t offset, std::uint64_t size) {
  // Compared by subtraction, since offset + size could wrap: in 100 bytes, offset 90 leaves 10, so
  // size 20 gives an empty slice.
  if (offset > file.size || size > file.size - offset) return {};
  return Bytes{file.data + offset, static_cast<std::size_t>(size)};
}

std::uint64_t Reader::Uleb() {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t byte = U8();
    if (!ok_) return 0;
    // Bits past 64 are dropped, yet their bytes are still consumed, so the next field starts in
    // the right place.
    if (shift < 64) value |= std::uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) return value;
  }
}

std::int64_t Reader::Sleb() {
  std::int64_t value = 0;
  int shift = 0;
  std::uint8_t byte;
  do {
    byte = U8();
    if (!ok_) return 0;
    if (shift < 64) value |= std::int64_t{byte & 0x7F} << shift;
    shift += 7;
  } while (byte & 0x80);
  // Extends the sign from the last byte's bit 0x40: the single byte 0x7E gives 126, then 126 |
  // -128 = -2.
  if (shift < 64 && (byte & 0x40)) value |= -(std::int64_t{1} << shift);
  return value;
}

std::string_view Reader::CString() {
  auto* nul = static_cast<const std::uint8_t*>(std::memchr(p_, 0, Remaining()));
  if (nul == nullptr) return Fail(), std::string_view();
  std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(nul - p_));
  p_ = nul + 1;
  return text;
}

bool Reader::JumpTo(const std::uint8_t* base, std::uint64_t offset) {
  // Only forward jumps pass, so a chain of offsets in damaged data cannot loop; a refused jump
  // leaves the position alone.
  if (!ok_ || base > p_ || offset > static_cast<std::uint64_t>(end_ - base) || base + offset <= p_)
    return false;
  p_ = base + offset;
  return true;
}

Reader Reader::Take(std::uint64_t n) {
  Reader part(Bytes{p_, Need(n) ? static_cast<std::size_t>(n) : 0});
  p_ += part.Remaining();
  // A piece that does not fit comes back empty and failed, along with this reader.
  if (!ok_) part.Fail();
  return part;
}

std::string_view StringAt(Bytes section, std::uint64_t offset) {
  if (offset >= section.size) return {};
  Reader reader(Bytes{section.data + offset, section.size - static_cast<std::size_t>(offset)});
  return reader.CString();
}

}  // namespace platform::lineinfo
