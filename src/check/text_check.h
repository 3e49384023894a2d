// The checker's core: goes through a loaded text as it streams in, piece by piece, and finds the
// first place where ValidUTF8String changes it, with the kind of that place and where its byte
// came from in the file. It applies the routine's own scans and sequence rule, and holds back only
// the up to three bytes of a sequence that a piece's edge cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/textscan/dispatch.h"

namespace check {

// Where a byte of the loaded text came from: its offset in the file, and the line that holds it
// (numbered from 1 by the file's line ends) with the offset of that line's first byte.
struct Origin {
  std::uint64_t offset = 0;
  std::uint64_t line = 1;
  std::uint64_t line_start = 0;
};

// What the routine does at a place.
enum class Kind {
  kLineEnd,  // the CR LF the loader puts between two lines: escaped as "#13#10"
  kNul,      // the text is cut there
  kControl,  // a control byte 0x01-0x1F of the file: escaped as "#" and its value
  kBadByte,  // a byte that begins no accepted sequence: replaced by a space
};

// Why a byte begins no accepted sequence.
enum class Fault {
  kNone,
  kLoneContinuation,  // 0x80-0xBF where a sequence must begin
  kCutShort,          // a lead byte whose sequence ends too early
  kOverLong,          // 0xC0, 0xC1, or 0xE0 / 0xF0 followed by the start of an over-long form
  kNotALead,          // 0xF8-0xFF
};

struct Place {
  Kind kind = Kind::kBadByte;
  unsigned char byte = 0;  // the text's byte there (CR for a line end)
  Fault fault = Fault::kNone;
  // For a sequence cut short: the byte that came where a continuation byte had to, unless the
  // text ended first. For an over-long form: the byte after the lead.
  std::optional<unsigned char> next;
  std::uint64_t text_index = 0;  // in the loaded text
  Origin origin;
};

struct Counts {
  std::uint64_t line_ends = 0;
  std::uint64_t nuls = 0;
  std::uint64_t controls = 0;
  std::uint64_t bad_bytes = 0;
};

struct Findings {
  std::optional<Place> first;  // none: the routine gives the text back unchanged
  // With the whole text gone through (TextChecker's `whole_text`):
  Counts counts;
  std::optional<Place> cut;        // the first NUL
  std::uint64_t text_size = 0;     // of the loaded text
  std::uint64_t result_size = 0;   // of the routine's result
  std::string before, from_place;  // up to kContext bytes of the text before the first place,
                                   // and from it on
};

inline constexpr std::size_t kContext = 8;

class TextChecker {
 public:
  // With `whole_text`, the checker goes on after the first place and counts every place of the
  // text; otherwise it is done at the first place.
  explicit TextChecker(bool whole_text) : whole_text_(whole_text) {}

  // Bytes of one line of the file, contiguous in it from `origin` on.
  void AddLine(std::string_view bytes, Origin origin);
  // The CR LF that the loader puts between two lines, in place of the line end at `origin`.
  void AddJoin(Origin origin);
  // True when nothing more that is fed can change the findings.
  bool Done() const { return !whole_text_ && findings_.first.has_value(); }
  // True once only the counts of the whole text are left to take (the first place and its
  // context are known): the rest may then come as the file holds it, through AddRest.
  bool WantsRest() const {
    return whole_text_ && findings_.first && findings_.from_place.size() >= kContext;
  }
  // The rest of the text from a line start on, as the file holds it, in pieces from `origin` on:
  // the line ends as they stand, which the loader turns into its CR LF; no byte 26. The CR LF
  // before its first line is given with AddJoin.
  void AddRest(std::string_view bytes, Origin origin);
  // Ends the text: a sequence still held back is cut short.
  Findings Finish();

 private:
  void Walk(const unsigned char* p, std::size_t n, Origin origin);
  // Settles the held-back sequence with the bytes that follow it (null at the end of the text);
  // returns how many of them it took.
  std::size_t SettleHeld(const unsigned char* p, std::size_t n);
  void FoundBad(std::uint64_t index, Origin origin, const unsigned char* sequence,
                std::size_t available);
  void Found(const Place& place);
  void Remember(std::string_view bytes);

  bool whole_text_;
  Findings findings_;
  std::uint64_t index_ = 0;   // of the next byte in the loaded text
  std::uint64_t growth_ = 0;  // what the escapes before the cut add
  unsigned char held_[4] = {};
  std::size_t held_count_ = 0;
  std::uint64_t held_index_ = 0;
  Origin held_origin_;
  std::string_view segment_;         // the piece being gone through
  std::uint64_t segment_index_ = 0;  // its first byte's index in the text
  std::string recent_;  // the last bytes before the piece, for the context of the first place
  std::uint64_t context_done_at_ = 0;  // the text up to here is in the first place's context
  // The rest of the text, as AddRest counts it.
  struct Rest {
    bool begun = false;
    platform::AsciiTally tally;
    std::uint64_t bytes = 0;
    std::uint64_t first_line = 1;
    std::uint64_t line_start = 0;   // of the line that the latest piece ends in
    std::uint64_t first_index = 0;  // in the text, where the rest begins
    bool ends_with_line_end = false;
  } rest_;
  std::uint64_t LineEndsOfRest() const {
    return rest_.tally.lf + rest_.tally.cr - rest_.tally.cr_lf;
  }
  void FinishRest();
};

}  // namespace check
