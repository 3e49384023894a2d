// The UTF-8 utility routine: a fast test of the whole text first; a repaired copy is built only
// for text that fails it.
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// Length of the accepted sequence that starts at p (p < end), or 0 when none starts there.
std::size_t AcceptedLength(const unsigned char* p, const unsigned char* end) {
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  unsigned char lead = p[0];
  std::size_t left = static_cast<std::size_t>(end - p);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a continuation byte, or an over-long two-byte lead
  if (lead < 0xE0) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    return lead == 0xE0 && p[1] < 0xA0 ? 0 : 3;  // over-long three-byte form
  }
  if (lead < 0xF8) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    return lead == 0xF0 && p[1] < 0x90 ? 0 : 4;  // over-long four-byte form
  }
  return 0;
}

// True when all eight bytes of the word lie in 0x20-0x7F: printable ASCII, nothing to change.
bool PlainAsciiWord(std::uint64_t word) {
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  constexpr std::uint64_t kSpaces = 0x2020202020202020u;
  // The subtraction sets a byte's high bit when that byte is below 0x20 (borrows from a lower
  // byte only matter when a lower byte already fails).
  return ((word | ((word - kSpaces) & ~word)) & kHighs) == 0;
}

// True when the text needs no change: accepted sequences only and no byte below 0x20.
bool IsUnchanged(const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (PlainAsciiWord(word)) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x20) return false;
    std::size_t length = AcceptedLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

void AppendEscaped(std::string& out, unsigned char control) {
  out += '#';
  if (control >= 10) out += static_cast<char>('0' + control / 10);
  out += static_cast<char>('0' + control % 10);
}

// The repaired and escaped copy of a text that holds no NUL byte.
std::string Repaired(const unsigned char* p, const unsigned char* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - p) + 16);
  while (p != end) {
    std::size_t length = AcceptedLength(p, end);
    if (length == 0) {
      out += ' ';
      ++p;
    } else if (*p < 0x20) {
      AppendEscaped(out, *p++);
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return out;
}

}  // namespace

std::string ValidUTF8String(const std::string& text) {
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* nul = static_cast<const unsigned char*>(std::memchr(begin, 0, text.size()));
  auto* end = nul ? nul : begin + text.size();
  if (nul == nullptr && IsUnchanged(begin, end)) return text;
  return Repaired(begin, end);
}

}  // namespace platform
