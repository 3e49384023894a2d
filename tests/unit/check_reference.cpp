/*
 * Works out the expected findings for a file from two plain models and compares a checker's
 * findings with them. ReferenceCheck rebuilds the loaded text with a file origin for every byte,
 * runs the reference routine over it, and takes the first index where the two strings part as the
 * expected place. A second run, over a copy without control bytes, yields the count of bad bytes.
 * CheckDifference then reports the first disagreement as text, which a test can compare with the
 * empty string.
 */
#include "check_reference.h"

#include <vector>

#include "loader_reference.h"
#include "utf8_reference.h"

namespace {

// The file offset of each byte of the loaded text, by the loader's rule written out plainly: the
// bytes before the first 26, lines split at CR LF, CR and LF, leading empty lines dropped, and
// the CR LF between two lines standing for the line end of the first. Also the line of each.
struct Mapped {
  std::string text;
  // Runs parallel to the text, one origin for each byte, so an index into the text is also an
  // index here.
  std::vector<check::Origin> origins;
};

Mapped MapLoad(const std::string& file) {
  const std::string bytes = file.substr(0, file.find('\x1A'));
  Mapped mapped;
  check::Origin line{0, 1, 0};
  check::Origin pending_join;
  bool join = false;
  bool line_open = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      if (!mapped.text.empty() || line_open) {
        // A line end is held back until something follows it, so the last one in the file never
        // reaches the text. For "a\n\nb" the second LF writes out the first as CR LF with origin
        // 1, then 'b' writes out the second with origin 2.
        if (join) {
          mapped.text += "\r\n";
          mapped.origins.insert(mapped.origins.end(), 2, pending_join);
        }
        join = true;
        // Taken before a CR LF pair is skipped, so both bytes of the join point at the CR in the
        // file.
        pending_join = {i, line.line, line.line_start};
      }
      // CR LF counts as one line end; without this skip its LF would add an empty line and shift
      // the line numbers after it.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      line = {0, line.line + 1, i + 1};
      line_open = false;
      continue;
    }
    if (join) {
      mapped.text += "\r\n";
      mapped.origins.insert(mapped.origins.end(), 2, pending_join);
      join = false;
    }
    line_open = true;
    mapped.text += c;
    mapped.origins.push_back({i, line.line, line.line_start});
  }
  return mapped;
}

// Both strings must line up byte for byte; a space already in the text is not counted as a repair.
bool IsSpaceOfRepair(const std::string& text, const std::string& repaired, std::size_t i) {
  return repaired[i] == ' ' && text[i] != ' ';
}

}  // namespace

ReferenceFindings ReferenceCheck(const std::string& file) {
  ReferenceFindings expected;
  const Mapped mapped = MapLoad(file);
  expected.text = ReferenceLoad(file);
  if (mapped.text != expected.text) std::abort();  // the map follows the loader's model
  expected.result = ReferenceValidUTF8String(expected.text);
  const std::string& text = expected.text;
  const std::string& result = expected.result;
  // A result that stops early also counts as a difference: "a\0b" gives "a", so the scan stops at
  // index 1, on the NUL.
  std::size_t i = 0;
  while (i < text.size() && i < result.size() && text[i] == result[i]) ++i;
  if (i < text.size()) {
    expected.ok = false;
    expected.text_index = i;
    const auto c = static_cast<unsigned char>(text[i]);
    // LF needs no case of its own: in the loaded text it always follows a CR, and that CR differs
    // first.
    expected.kind = c == '\r'  ? check::Kind::kLineEnd
                    : c == 0   ? check::Kind::kNul
                    : c < 0x20 ? check::Kind::kControl
                               : check::Kind::kBadByte;
    expected.origin = mapped.origins[i];
  }
  // The repair over the whole text, as if it had no NUL and no control byte: a byte below 0x20
  // stands alone as any ASCII byte does, so 'A' in its place leaves every other byte's fate.
  std::string plain = text;
  for (char& c : plain)
    if (static_cast<unsigned char>(c) < 0x20) c = 'A';
  const std::string repaired = ReferenceValidUTF8String(plain);
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // A CR LF join is counted once, at its CR, which is why the controls below leave out both
    // bytes.
    if (c == '\r') ++expected.counts.line_ends;
    if (c == 0) ++expected.counts.nuls;
    if (c != 0 && c < 0x20 && c != '\r' && c != '\n') ++expected.counts.controls;
    if (IsSpaceOfRepair(plain, repaired, k)) ++expected.counts.bad_bytes;
  }
  if (std::size_t nul = text.find('\0'); nul != std::string::npos) {
    expected.cut = true;
    expected.cut_index = nul;
  }
  return expected;
}

std::string CheckDifference(const ReferenceFindings& expected, const check::Findings& findings,
                            bool whole_text) {
  auto number = [](std::uint64_t n) { return std::to_string(n); };
  if (expected.ok != !findings.first)
    return expected.ok ? "NotOK at " + number(findings.first->text_index) + ", expected OK"
                       : "OK, expected NotOK at " + number(expected.text_index);
  if (!expected.ok) {
    const check::Place& place = *findings.first;
    if (place.text_index != expected.text_index)
      return "first place " + number(place.text_index) + ", expected " +
             number(expected.text_index);
    if (place.kind != expected.kind) return "kind differs at " + number(place.text_index);
    // The message leaves out the line start, so equal numbers on both sides mean that only the
    // line start differs.
    if (place.origin.offset != expected.origin.offset ||
        place.origin.line != expected.origin.line ||
        place.origin.line_start != expected.origin.line_start)
      return "origin byte " + number(place.origin.offset) + " line " + number(place.origin.line) +
             ", expected byte " + number(expected.origin.offset) + " line " +
             number(expected.origin.line);
  }
  if (!whole_text) return "";
  const check::Counts& counts = findings.counts;
  if (counts.line_ends != expected.counts.line_ends || counts.nuls != expected.counts.nuls ||
      counts.controls != expected.counts.controls || counts.bad_bytes != expected.counts.bad_bytes)
    return "counts " + number(counts.line_ends) + "/" + number(counts.nuls) + "/" +
           number(counts.controls) + "/" + number(counts.bad_bytes) + ", expected " +
           number(expected.counts.line_ends) + "/" + number(expected.counts.nuls) + "/" +
           number(expected.counts.controls) + "/" + number(expected.counts.bad_bytes);
  // Presence is compared first, so the index is read only when both sides have a cut.
  if (findings.cut.has_value() != expected.cut ||
      (expected.cut && findings.cut->text_index != expected.cut_index))
    return "the cut differs";
  if (findings.text_size != expected.text.size()) return "text size differs";
  if (findings.result_size != expected.result.size())
    return "result size " + number(findings.result_size) + ", expected " +
           number(expected.result.size());
  return "";
}
