// The text scans of the scalar unit: a word of eight bytes at a time where the rules allow, for
// CPUs without a vector unit and for the tails that are shorter than a vector.
#include "platform/textscan/unit_scans.h"

namespace platform::textscan {

std::size_t CleanPrefixScalar(const Byte* p, std::size_t n) {
  return static_cast<std::size_t>(ScanClean(p, p + n, p + n) - p);
}

char* EscapeAsciiScalar(const Byte*& p, const Byte* end, char* out, const char* room_end) {
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    CheckRoom(out, 8, room_end);
    std::memcpy(out, p, 8);
    if (PlainAsciiWord(word)) {
      p += 8;
      out += 8;
      continue;
    }
    for (Byte c = *p; c >= 0x20 && c < 0x80; c = *++p) ++out;  // stops within the word
    if (*p >= 0x80) break;
    AppendEscaped(out, *p++, room_end);
  }
  return out;
}

char* RepairNone(const Byte*&, const Byte*, char* out, const char*) {
  return out;
}

// A byte at a time: the vector units count whole vectors and leave the tail to this.
std::size_t CountEscapeGrowthScalar(const Byte* p, const Byte*& end) {
  std::size_t growth = 0;
  for (; p != end; ++p) {
    if (*p == 0) {
      end = p;
      break;
    }
    growth += EscapeGrowth(*p);
  }
  return growth;
}

namespace {

std::uint64_t LineEndWordScalar(const char* block) {
  std::uint64_t word = 0;
  for (unsigned i = 0; i < 64; ++i) {
    char c = block[i];
    word |= std::uint64_t{c == '\n' || c == '\r' || c == kEndOfText} << i;
  }
  return word;
}

}  // namespace

void MarkLineEndsScalar(const char* p, std::size_t n, std::uint64_t* bits) {
  for (; n >= 64; p += 64, n -= 64) *bits++ = LineEndWordScalar(p);
  char tail[64];
  if (n != 0) *bits = LineEndWordScalar(PaddedTail(p, n, tail));
}

// Tests a word at a time and looks at single bytes only in the word that holds a match.
const char* FindLineEndScalar(const char* begin, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  auto has_byte = [](std::uint64_t word, std::uint8_t byte) {
    std::uint64_t x = word ^ (kOnes * byte);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  const char* p = begin;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (has_byte(word, '\n') || has_byte(word, '\r') || has_byte(word, kEndOfText)) break;
  }
  for (; p != end; ++p)
    if (*p == '\n' || *p == '\r' || *p == kEndOfText) return p;
  return end;
}

}  // namespace platform::textscan
