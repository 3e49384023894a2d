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

// What the stores of a piece may reach past the limit its budget keeps to: the bytes a vector
// escape moves past `stop` (three characters each at most), a sequence begun before it, and a
// vector stored whole. It is kept free at the end of every room, and added to the result's
// exact size for the last one. Every store checks that it keeps within its room (CheckRoom, in
// builds with assertions).
constexpr std::size_t kRepairSlack = 3 * kWidestEscape + 4 + kWidestEscape;

// Stores `size` bytes from `from` at `out` and moves on past them.
[[gnu::always_inline]] inline void Copy(char*& out, const Byte* from, std::size_t size,
                                        const char* room_end) {
  CheckRoom(out, size, room_end);
  std::memcpy(out, from, size);
  out += size;
}

// Repairs and escapes the text from p on into out, until p reaches `stop`; bytes up to `end`
// (the text before its NUL byte) may be read, and stores stay before `room_end`. Returns the end
// of what was written; each byte p passes writes at most three, and p may pass `stop` as
// kRepairSlack allows for. Plain ASCII and control bytes go through the unit's vector escape;
// from a byte 0x80 on the unit's check finds how far the text is clean (up to its next control
// byte, as a rule), and that run is copied whole; only a faulty byte goes through the rules
// alone.
char* Repair(const TextScans& scans, const Byte*& p, const Byte* stop, const Byte* end, char* out,
             const char* room_end) {
  while (p < stop) {
    out = scans.escape_ascii(p, stop, end, out, room_end);
    if (p >= stop) break;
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
    // Checked only up to `stop`: a sequence cut there looks faulty and goes through the rules.
    if (std::size_t clean = scans.clean_prefix(p, static_cast<std::size_t>(stop - p))) {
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

// How many bytes of text a piece may take so that what it writes stays within the room even if
// every byte grows to three characters: its stores may then pass `limit` by kRepairSlack at
// most. A piece's escape may have run past its stop and left `out` beyond `limit`: then nothing
// more fits in this room.
std::size_t PieceBudget(const char* out, const char* limit) {
  return out < limit ? static_cast<std::size_t>(limit - out) / 3 : 0;
}

}  // namespace

std::size_t CleanUtf8Prefix(std::string_view text) {
  return ChosenTextScans().clean_prefix(reinterpret_cast<const Byte*>(text.data()), text.size());
}

std::string ValidUTF8String(const std::string& text) {
  const TextScans& scans = ChosenTextScans();
  auto* begin = reinterpret_cast<const Byte*>(text.data());
  // A NUL byte counts as a fault for the check, so it can only lie after the clean part.
  std::size_t clean = scans.clean_prefix(begin, text.size());
  if (clean == text.size()) return text;
  // One pass over the rest finds where the text ends and how much its escapes add.
  const Byte* end = begin + text.size();
  const std::size_t growth = scans.count_escape_growth(begin + clean, end);
  const std::size_t capacity = ResultCapacity(static_cast<std::size_t>(end - begin), growth);
  std::string result;
  result.reserve(capacity);
  result.append(text, 0, clean);  // copied, not zero-filled first
  // The rest is repaired a piece at a time into room made just before, so that the room's
  // zero-fill happens in the cache rather than over the whole result ahead of the repair. Each
  // piece of the text is short enough for what is left of the room, even if every byte of it
  // were a control byte; the last room reaches the capacity, which holds all that is left.
  constexpr std::size_t kRoom = std::size_t{64} << 10;
  constexpr std::size_t kShortestPiece = 1024;
  const Byte* p = begin + clean;
  while (p < end) {
    std::size_t written = result.size();
    result.resize(std::min(capacity, written + kRoom));
    const bool last = result.size() == capacity;
    char* out = result.data() + written;
    const char* room_end = result.data() + result.size();
    const char* limit = room_end - kRepairSlack;
    while (p < end) {
      std::size_t budget = PieceBudget(out, limit);
      if (!last && budget < kShortestPiece) break;
      const Byte* stop = last ? end : p + std::min(budget, static_cast<std::size_t>(end - p));
      out = Repair(scans, p, stop, end, out, room_end);
    }
    result.resize(static_cast<std::size_t>(out - result.data()));
  }
  assert(result.size() == static_cast<std::size_t>(end - begin) + growth);  // the exact size
  return result;
}

}  // namespace platform
