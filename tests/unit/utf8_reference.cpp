/*
 * Spells out the UTF-8 repair and control-byte escaping one byte at a time, as a plain model to
 * hold results against. The text is cut at its first NUL, then repaired in place, then escaped. A
 * separate check judges a result by length and bytes alone, without building the expected text.
 */
#include "utf8_reference.h"

#include <string_view>

namespace {

bool InRange(unsigned char c, int low, int high) {
  return c >= low && c <= high;
}

}  // namespace

// Returns 0 where no accepted sequence starts; `at` must lie below s.size(). Each length test
// comes before the reads it guards.
std::size_t ReferenceSequenceLength(const std::string& s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  std::size_t left = s.size() - at;
  unsigned char b0 = byte(0);
  if (b0 <= 0x7F) return 1;
  if (InRange(b0, 0xC2, 0xDF)) return left >= 2 && InRange(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0)
    return left >= 3 && InRange(byte(1), 0xA0, 0xBF) && InRange(byte(2), 0x80, 0xBF) ? 3 : 0;
  // ED takes any continuation byte here, so encoded surrogates such as ED A0 80 count as accepted.
  if (InRange(b0, 0xE1, 0xEF))
    return left >= 3 && InRange(byte(1), 0x80, 0xBF) && InRange(byte(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0)
    return left >= 4 && InRange(byte(1), 0x90, 0xBF) && InRange(byte(2), 0x80, 0xBF) &&
                   InRange(byte(3), 0x80, 0xBF)
               ? 4
               : 0;
  if (InRange(b0, 0xF1, 0xF7))
    return left >= 4 && InRange(byte(1), 0x80, 0xBF) && InRange(byte(2), 0x80, 0xBF) &&
                   InRange(byte(3), 0x80, 0xBF)
               ? 4
               : 0;
  return 0;
}

std::string ReferenceValidUTF8String(const std::string& text) {
  // Cut at the first NUL.
  std::string repaired = text.substr(0, text.find('\0'));
  // Repair: a byte that starts no accepted sequence becomes a space.
  for (std::size_t i = 0; i < repaired.size();) {
    std::size_t length = ReferenceSequenceLength(repaired, i);
    if (length == 0) {
      // Only this byte is replaced and the scan resumes at the next: E2 82 41 becomes two spaces
      // and "A".
      repaired[i] = ' ';
      length = 1;
    }
    i += length;
  }
  // Escape control bytes.
  std::string result;
  for (char c : repaired) {
    if (c >= 0x01 && c <= 0x1F) {
      result += '#';
      result += std::to_string(static_cast<int>(c));
    } else {
      result += c;
    }
  }
  return result;
}

// Returns an empty string when both properties hold. Repair keeps the length, so only escapes add
// to it: "a\tb" gives 1 + 2 + 1 = 4.
std::string ResultPropertyFault(std::string_view text, std::string_view result) {
  std::size_t length = 0;  // a control byte becomes "#" and one or two digits
  for (char c : text.substr(0, text.find('\0')))
    length += c >= 0x01 && c <= 0x09 ? 2 : c >= 0x0A && c <= 0x1F ? 3 : 1;
  if (result.size() != length)
    return "length " + std::to_string(result.size()) + " where the contract gives " +
           std::to_string(length);
  for (std::size_t i = 0; i < result.size(); ++i)
    if (static_cast<unsigned char>(result[i]) < 0x20)
      return "byte " + std::to_string(static_cast<int>(result[i])) + " at " + std::to_string(i);
  return "";
}
