// The checker's core over the routine's scans (textscan) and its one sequence rule.
#include "src/check/text_check.h"

#include <algorithm>

#include "platform/textscan/dispatch.h"
#include "platform/textscan/unit_scans.h"

namespace check {
namespace {

using platform::textscan::AcceptedLength;
using platform::textscan::Byte;
using platform::textscan::EscapeGrowth;

bool IsContinuation(Byte c) {
  return (c & 0xC0) == 0x80;
}

// The length of the sequence that `lead` begins, or 0 for a byte that begins none (a
// continuation byte, 0xC0, 0xC1, 0xF8-0xFF).
std::size_t LengthOfLead(Byte lead) {
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

// True when the `available` bytes from `sequence` on begin an accepted sequence that more bytes
// could still complete: the routine's rule applied to them with the missing bytes filled in by
// 0xBF, a continuation byte that every lead accepts.
bool CouldComplete(const Byte* sequence, std::size_t available) {
  std::size_t length = LengthOfLead(sequence[0]);
  if (length == 0 || available >= length) return false;
  Byte filled[4] = {0xBF, 0xBF, 0xBF, 0xBF};
  std::copy(sequence, sequence + available, filled);
  return AcceptedLength(filled, filled + length) == length;
}

// Why the sequence at `sequence` is not accepted, and the byte that tells.
Fault FaultOf(const Byte* sequence, std::size_t available, std::optional<unsigned char>& next) {
  Byte lead = sequence[0];
  if (IsContinuation(lead)) return Fault::kLoneContinuation;
  if (lead == 0xC0 || lead == 0xC1) return Fault::kOverLong;
  std::size_t length = LengthOfLead(lead);
  if (length == 0) return Fault::kNotALead;
  // Over-long when the byte after the lead is a continuation byte that the lead refuses.
  if (available >= 2 && IsContinuation(sequence[1]) && !CouldComplete(sequence, 2)) {
    next = sequence[1];
    return Fault::kOverLong;
  }
  for (std::size_t i = 1; i < std::min(available, length); ++i) {
    if (!IsContinuation(sequence[i])) {
      next = sequence[i];
      break;
    }
  }
  return Fault::kCutShort;
}

std::string Tail(std::string_view bytes, std::size_t count) {
  return std::string(bytes.substr(bytes.size() - std::min(bytes.size(), count)));
}

// How many bytes of recent text are kept: the context before a place, and a held sequence.
constexpr std::size_t kRecent = 2 * kContext;

}  // namespace

void TextChecker::AddLine(std::string_view bytes, Origin origin) {
  segment_ = bytes;
  segment_index_ = index_;
  auto* p = reinterpret_cast<const Byte*>(bytes.data());
  std::size_t taken = held_count_ ? SettleHeld(p, bytes.size()) : 0;
  origin.offset += taken;
  Walk(p + taken, bytes.size() - taken, origin);
  index_ = segment_index_ + bytes.size();
  Remember(bytes);
}

void TextChecker::AddJoin(Origin origin) {
  static constexpr char kJoin[] = "\r\n";
  segment_ = std::string_view(kJoin, 2);
  segment_index_ = index_;
  if (held_count_) SettleHeld(reinterpret_cast<const Byte*>(kJoin), 2);  // CR ends it
  if (!Done()) {
    ++findings_.counts.line_ends;
    if (!findings_.cut) growth_ += EscapeGrowth('\r') + EscapeGrowth('\n');
    Place place;
    place.kind = Kind::kLineEnd;
    place.byte = '\r';
    place.text_index = index_;
    place.origin = origin;
    Found(place);
  }
  index_ += 2;
  Remember(segment_);
}

// The loop of the repair, without writing: the clean runs go by the unit's scan, each place
// between them is counted, and a sequence cut by the piece's edge is held back.
void TextChecker::Walk(const Byte* p, std::size_t n, Origin origin) {
  const platform::TextScans& scans = platform::ChosenTextScans();
  const Byte* begin = p;
  const Byte* end = p + n;
  const std::uint64_t first_index = index_ + (reinterpret_cast<const char*>(p) - segment_.data());
  while (p < end && !Done()) {
    p += scans.clean_prefix(p, static_cast<std::size_t>(end - p));
    if (p == end) break;
    const std::uint64_t at = static_cast<std::uint64_t>(p - begin);
    Origin here{origin.offset + at, origin.line, origin.line_start};
    const Byte c = *p;
    if (c < 0x20) {
      Place place;
      place.byte = c;
      place.text_index = first_index + at;
      place.origin = here;
      if (c == 0) {
        place.kind = Kind::kNul;
        ++findings_.counts.nuls;
        if (!findings_.cut) findings_.cut = place;
      } else {
        place.kind = Kind::kControl;
        ++findings_.counts.controls;
        if (!findings_.cut) growth_ += EscapeGrowth(c);
      }
      Found(place);
      ++p;
      continue;
    }
    const std::size_t available = static_cast<std::size_t>(end - p);
    if (std::size_t length = AcceptedLength(p, end)) {  // a scan stops before a whole sequence
      p += length;                                      // only at a piece's edge
      continue;
    }
    if (CouldComplete(p, available)) {
      std::copy(p, end, held_);
      held_count_ = available;
      held_index_ = first_index + at;
      held_origin_ = here;
      return;
    }
    FoundBad(first_index + at, here, p, available);
    ++p;
  }
}

std::size_t TextChecker::SettleHeld(const Byte* p, std::size_t n) {
  const std::size_t held = held_count_;
  const std::size_t wanted = LengthOfLead(held_[0]) - held;
  const std::size_t taken = std::min(wanted, n);
  Byte sequence[4];
  std::copy(held_, held_ + held, sequence);
  std::copy(p, p + taken, sequence + held);
  const std::size_t available = held + taken;
  if (AcceptedLength(sequence, sequence + available) != 0) {
    held_count_ = 0;
    return taken;
  }
  if (p != nullptr && CouldComplete(sequence, available)) {  // the piece was too short
    std::copy(p, p + taken, held_ + held);
    held_count_ = available;
    return taken;
  }
  held_count_ = 0;
  FoundBad(held_index_, held_origin_, sequence, available);
  // The walk goes on with the byte after the lead: each held continuation byte is alone.
  for (std::size_t i = 1; i < held && !Done(); ++i) {
    Origin origin = held_origin_;
    origin.offset += i;
    FoundBad(held_index_ + i, origin, sequence + i, 1);
  }
  return 0;
}

void TextChecker::FoundBad(std::uint64_t index, Origin origin, const Byte* sequence,
                           std::size_t available) {
  ++findings_.counts.bad_bytes;
  Place place;
  place.kind = Kind::kBadByte;
  place.byte = sequence[0];
  place.fault = FaultOf(sequence, available, place.next);
  place.text_index = index;
  place.origin = origin;
  Found(place);
}

void TextChecker::Found(const Place& place) {
  if (findings_.first) return;
  findings_.first = place;
  // The context: the recent bytes before this piece, then the piece itself.
  std::string known = recent_;
  const std::uint64_t known_start = segment_index_ - recent_.size();
  const std::uint64_t context_end = place.text_index + kContext;
  if (context_end > segment_index_)
    known.append(segment_.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                        segment_.size(), context_end - segment_index_))));
  const std::size_t at = static_cast<std::size_t>(place.text_index - known_start);
  findings_.before = Tail(std::string_view(known).substr(0, at), kContext);
  findings_.from_place = known.substr(at, kContext);
  context_done_at_ = segment_index_ + segment_.size();
}

void TextChecker::Remember(std::string_view bytes) {
  if (!findings_.first) {
    recent_ = Tail(recent_ + Tail(bytes, kRecent), kRecent);
  } else if (findings_.from_place.size() < kContext && index_ > context_done_at_) {
    findings_.from_place.append(bytes.substr(0, kContext - findings_.from_place.size()));
    context_done_at_ = index_;
  }
  segment_ = {};
  segment_index_ = index_;
}

// The rest of the text goes by the unit's tally of ASCII runs: the bytes of a run are counted a
// vector at a time, line ends among them; from 0x80 on the routine's sequence rule decides, and a
// NUL is counted and may be the cut. A line end in the file stands for the loader's CR LF, except
// at the very end of the text, which Finish settles.
void TextChecker::AddRest(std::string_view bytes, Origin origin) {
  if (!rest_.begun) {
    rest_.begun = true;
    rest_.first_line = origin.line;
    rest_.line_start = origin.line_start;
    rest_.first_index = index_;
  }
  segment_ = bytes;
  segment_index_ = index_;
  const platform::TextScans& scans = platform::ChosenTextScans();
  auto* begin = reinterpret_cast<const Byte*>(bytes.data());
  const Byte* end = begin + bytes.size();
  const Byte* p = begin + (held_count_ ? SettleHeld(begin, bytes.size()) : 0);
  platform::AsciiTally& tally = rest_.tally;
  while (p < end) {
    tally.last_line_end = nullptr;
    p = scans.tally_ascii(p, end, tally);
    if (tally.last_line_end)
      rest_.line_start =
          origin.offset + static_cast<std::uint64_t>(tally.last_line_end - begin) + 1;
    if (p == end) break;
    tally.last_was_cr = false;
    const std::size_t available = static_cast<std::size_t>(end - p);
    if (*p == 0) {
      ++findings_.counts.nuls;
      if (!findings_.cut) {
        const std::uint64_t before = rest_.bytes + static_cast<std::uint64_t>(p - begin);
        const std::uint64_t line_ends = LineEndsOfRest();
        Place cut;
        cut.kind = Kind::kNul;
        cut.text_index = rest_.first_index + before - tally.lf - tally.cr + 2 * line_ends;
        cut.origin = {origin.offset + static_cast<std::uint64_t>(p - begin),
                      rest_.first_line + line_ends, rest_.line_start};
        findings_.cut = cut;
        growth_ += 4 * line_ends + tally.short_escapes + 2 * tally.long_escapes;
      }
      ++p;
    } else if (std::size_t length = AcceptedLength(p, end)) {
      p += length;
    } else if (CouldComplete(p, available)) {
      std::copy(p, end, held_);
      held_count_ = available;
      break;
    } else {
      FoundBad(0, origin, p, available);
      ++p;
    }
  }
  rest_.bytes += bytes.size();
  if (!bytes.empty()) rest_.ends_with_line_end = bytes.back() == '\n' || bytes.back() == '\r';
  segment_ = {};
}

void TextChecker::FinishRest() {
  const platform::AsciiTally& tally = rest_.tally;
  const std::uint64_t line_ends = LineEndsOfRest();
  const std::uint64_t joins = line_ends - (rest_.ends_with_line_end ? 1 : 0);
  findings_.counts.line_ends += joins;
  findings_.counts.controls += tally.short_escapes + tally.long_escapes;
  if (!findings_.cut) growth_ += 4 * joins + tally.short_escapes + 2 * tally.long_escapes;
  index_ = rest_.first_index + rest_.bytes - tally.lf - tally.cr + 2 * joins;
}

Findings TextChecker::Finish() {
  segment_ = {};
  segment_index_ = index_;
  if (held_count_) SettleHeld(nullptr, 0);
  if (rest_.begun) FinishRest();
  findings_.text_size = index_;
  const std::uint64_t kept = findings_.cut ? findings_.cut->text_index : index_;
  findings_.result_size = kept + growth_;
  return findings_;
}

}  // namespace check
