// The checker's lines.
#include "src/check/report.h"

#include <cstdio>

namespace check {
namespace {

// Two digits even for small bytes, so 0x0A keeps its zero. Context relies on this when it drops
// the first two characters and pads to a fixed width.
std::string Hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

std::string Counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The column counts bytes from 1, while the byte offset is printed as stored, from 0: offset 14 in
// a line that starts at 10 gives column 5, byte 14.
std::string Where(const Origin& origin) {
  return "line " + std::to_string(origin.line) + ", column " +
         std::to_string(origin.offset - origin.line_start + 1) + ", byte " +
         std::to_string(origin.offset);
}

// Holds only for leads 0xC2-0xF7; FaultOf has sorted out all others before it returns kCutShort.
std::string LengthOfSequence(unsigned char lead) {
  return lead < 0xE0 ? "2" : lead < 0xF0 ? "3" : "4";
}

std::string WhyBad(const Place& place) {
  const std::string lead = Hex(place.byte);
  switch (place.fault) {
    case Fault::kLoneContinuation:
      return "a continuation byte (0x80-0xBF) alone, with no lead byte before it";
    case Fault::kCutShort:
      return "a sequence cut short: " + lead + " begins a sequence of " +
             LengthOfSequence(place.byte) + " bytes, but " +
             (place.next ? Hex(*place.next) + " comes where a continuation byte (0x80-0xBF) must"
                         : std::string("the text ends before it does"));
    // Besides 0xC0 and 0xC1, only 0xE0 and 0xF0 refuse some continuation bytes, so the two ranges
    // below are enough: 0xE0 followed by 0x9F is told as 0xA0-0xBF accepted, 0x9F found.
    case Fault::kOverLong:
      if (place.byte < 0xC2) return "an over-long form: " + lead + " begins only over-long forms";
      return "an over-long form: after " + lead + " the routine accepts only " +
             (place.byte == 0xE0 ? "0xA0-0xBF" : "0x90-0xBF") + ", and " +
             (place.next ? Hex(*place.next) : std::string("another byte")) + " follows";
    case Fault::kNotALead:
      return "a lead byte the routine does not accept: 0xF8-0xFF begin no sequence";
    case Fault::kNone:
      break;
  }
  return "";
}

char Shown(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
}

// The bytes around the first place, in hex and as text, with a caret under the place.
std::string Context(const Findings& findings) {
  // Each line has the same indent and takes three columns per byte, so with two bytes before the
  // place the caret falls under column 10, counted from 0.
  std::string hex = "    ", text = "    ", caret = "    ";
  auto add = [&](unsigned char byte, bool at_place) {
    hex += Hex(byte).substr(2) + " ";
    text += Shown(byte);
    text += "  ";
    caret += at_place ? "^^ " : "   ";
  };
  for (char byte : findings.before) add(static_cast<unsigned char>(byte), false);
  for (std::size_t i = 0; i < findings.from_place.size(); ++i)
    add(static_cast<unsigned char>(findings.from_place[i]), i == 0);
  auto trimmed = [](std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  // Line ends appear as the loader joins them: a lone LF in the file shows as 0D 0A.
  return "  around the place, as the routine gets the text:\n" + trimmed(hex) + trimmed(text) +
         trimmed(caret);
}

}  // namespace

std::string Reason(const Place& place) {
  switch (place.kind) {
    case Kind::kLineEnd:
      return "line end: the loader joins the lines with CR LF, which the routine writes as "
             "\"#13#10\"";
    case Kind::kNul:
      return "NUL: the routine's result ends before it; the NUL and all after it are dropped";
    case Kind::kControl: {
      // The escape is decimal though the message shows the byte in hex: 0x1B becomes #27.
      const std::string escape = "#" + std::to_string(place.byte);
      return "control byte " + Hex(place.byte) + ": the routine writes it as \"" + escape + "\"";
    }
    case Kind::kBadByte:
      break;
  }
  return "byte " + Hex(place.byte) + ": the routine writes a space for it: " + WhyBad(place);
}

std::string VerdictLine(std::string_view name, const Findings& findings) {
  std::string line(name);
  if (!findings.first) return line + ": OK";
  return line + ": NotOK: " + Where(findings.first->origin) + ": " + Reason(*findings.first);
}

// The counts go on past the NUL cut, but the result size stops there: the bytes 61 00 01 give one
// NUL, one control byte, 3 bytes loaded and a 1-byte result.
std::string VerboseLines(const Findings& findings) {
  const Counts& counts = findings.counts;
  std::string lines = "  places: " + Counted(counts.line_ends, "line end", "line ends") + ", " +
                      Counted(counts.nuls, "NUL", "NULs") + ", " +
                      Counted(counts.controls, "control byte", "control bytes") + ", " +
                      Counted(counts.bad_bytes, "bad byte", "bad bytes") + "\n";
  // The position refers to the file, the bytes kept to the joined text: in a file of "a", LF, NUL
  // the cut is at byte 2, yet 3 bytes come before it.
  if (findings.cut)
    lines += "  NUL cut: at " + Where(findings.cut->origin) + "; the result keeps the " +
             Counted(findings.cut->text_index, "byte", "bytes") + " of the text before it\n";
  else
    lines += "  NUL cut: none\n";
  lines += "  loaded text: " + Counted(findings.text_size, "byte", "bytes") +
           "; the routine's result: " + Counted(findings.result_size, "byte", "bytes") + "\n";
  if (findings.first) lines += Context(findings);
  return lines;
}

}  // namespace check
