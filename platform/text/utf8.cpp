// The UTF-8 utility routine. The text is first checked for being already unchanged (accepted
// sequences only, no byte below 0x20) with the widest vector unit the CPU has; only a text that
// fails is copied with repairs, and even then its clean stretches are copied whole. The scans of
// each vector unit are in textscan/<unit>.cpp, chosen through textscan/dispatch.h.
#include "platform/text/utf8.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "platform/text/text.h"
#include "platform/text/utf8_testing.h"
#include "platform/textscan/dispatch.h"
#include "platform/textscan/unit_scans.h"

namespace platform {
namespace {

using namespace textscan;

// What the stores of the repair may reach past the result's exact size: the bytes a vector
// escape moves past the end (three characters each at most), a sequence begun before it, and a
// vector stored whole. Every store checks that it keeps within the room (CheckRoom, in builds
// with assertions).
constexpr std::size_t kRepairSlack = 3 * kWidestEscape + 4 + kWidestEscape;

// Stores `size` bytes from `from` at `out` and moves on past them.
[[gnu::always_inline]] inline void Copy(char*& out, const Byte* from, std::size_t size,
                                        const char* room_end) {
  CheckRoom(out, size, room_end);
  std::memcpy(out, from, size);
  out += size;
}

// Repairs and escapes the text from p up to `end` into out, with stores before `room_end`, and
// returns the end of what was written: each byte writes at most three characters, and the vector
// stores may reach kRepairSlack past them. The AVX2 and AVX-512 units repair it all in one pass
// of their own; in the others, plain ASCII and control bytes go through the unit's
// vector escape; from a byte 0x80 on the unit's check finds how far the text is clean (up to its
// next control byte, as a rule), and that run is copied whole; only a faulty byte goes through
// the rules alone.
char* Repair(const TextScans& scans, const Byte* p, const Byte* end, char* out,
             const char* room_end) {
  out = scans.repair(p, end, out, room_end);  // the whole text, in the units that have it
  while (p < end) {
    out = scans.escape_ascii(p, end, out, room_end);
    if (p >= end) break;
    Byte c = *p;
    if (c < 0x80) {  // fewer bytes left than a vector holds
      if (c < 0x20) {
        AppendEscaped(out, c, room_end);
      } else {
        CheckRoom(out, 1, room_end);
        *out++ = static_cast<char>(c);
      }
      ++p;
      continue;
    }
    if (std::size_t clean = scans.clean_prefix(p, static_cast<std::size_t>(end - p))) {
      Copy(out, p, clean, room_end);
      p += clean;
    } else if (std::size_t length = AcceptedLength(p, end)) {
      Copy(out, p, length, room_end);
      p += length;
    } else {
      CheckRoom(out, 1, room_end);
      *out++ = ' ';
      ++p;
    }
  }
  return out;
}

// The capacity the result needs: its exact size, `length` bytes whose escapes add `growth`
// characters, and the slack for the vector stores past that. A result that could not be held
// raises EOutOfMemory before anything is written.
std::size_t ResultCapacity(std::size_t length, std::size_t growth) {
  return CheckedTextSize({length, growth, kRepairSlack});
}

}  // namespace

std::size_t CleanUtf8Prefix(std::string_view text) {
  return ChosenTextScans().clean_prefix(reinterpret_cast<const Byte*>(text.data()), text.size());
}

Text ValidUTF8String(const Text& text) {
  const TextScans& scans = ChosenTextScans();
  auto* begin = reinterpret_cast<const Byte*>(text.data());
  // A NUL byte counts as a fault for the check, so it can only lie after the clean part.
  std::size_t clean = scans.clean_prefix(begin, text.size());
  if (clean == text.size()) return text;  // shares its block: nothing is copied
  // One pass over the rest finds where the text ends and how much its escapes add.
  const Byte* end = begin + text.size();
  const std::size_t growth = scans.count_escape_growth(begin + clean, end);
  const std::size_t capacity = ResultCapacity(static_cast<std::size_t>(end - begin), growth);
  Text result;
  result.reserve(capacity);
  result.append(text.data(), clean);
  // The rest is repaired into the room past the clean part, which the count of its escapes makes
  // exact (with the slack of the vector stores). Nothing of the room is filled before the repair
  // writes it.
  result.ResizeUninitialized(capacity);
  char* room = result.MutableData();
  char* out = Repair(scans, begin + clean, end, room + clean, room + capacity);
  result.ResizeUninitialized(static_cast<std::size_t>(out - room));
  assert(result.size() == static_cast<std::size_t>(end - begin) + growth);  // the exact size
  return result;
}

}  // namespace platform
