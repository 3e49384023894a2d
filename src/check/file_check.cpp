// The loader's loop, piece by piece.
#include "src/check/file_check.h"

#include <algorithm>
#include <cstring>

#include "platform/errors/iocodes.h"
#include "platform/text/text.h"
#include "platform/text/textfile.h"
#include "platform/text/utf8.h"

namespace check {
namespace {

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the routine's walk over `bytes` surely passes with all it needs in view: every byte that
// is not a continuation byte is a place the walk reaches, and a sequence that begins three or more
// bytes before the end ends within it.
std::size_t SettledEnd(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t i = n; i > n - std::min<std::size_t>(n, 3); --i)
    if (!IsContinuation(bytes[i - 1])) return i - 1;
  return n;
}

// The rest of the text, from a line start on, in whole pieces of the buffer: only its counts are
// left to take.
void ReadRest(platform::TextFile& file, TextChecker& checker, const Origin& previous_end,
              Origin line) {
  using namespace platform;
  for (bool first = true;; first = false) {
    line.offset = ReadOffset(file);
    std::string_view piece = ReadTextPiece(file);
    InOutCheck();
    if (piece.empty()) break;
    if (first) checker.AddJoin(previous_end);  // a line follows: the loader's CR LF before it
    checker.AddRest(piece, line);
  }
}

}  // namespace

void ResultWriter::Add(std::string_view bytes) {
  if (cut_) return;
  if (const void* nul = std::memchr(bytes.data(), 0, bytes.size())) {
    bytes = bytes.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - bytes.data()));
    cut_ = true;
  }
  if (!held_.empty()) {
    held_.append(bytes);
    bytes = held_;
  }
  std::size_t settled = cut_ ? bytes.size() : SettledEnd(bytes);
  Write(bytes.substr(0, settled));
  held_ = std::string(bytes.substr(settled));
}

void ResultWriter::Finish() {
  Write(held_);
  held_.clear();
  cut_ = true;
}

void ResultWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  const platform::Text piece(bytes);
  const platform::Text repaired = platform::ValidUTF8String(piece);
  sink_(repaired);
}

void ReadLoaded(std::string_view name, TextChecker& checker, ResultWriter* result) {
  using namespace platform;
  auto feed_stops = [&] { return checker.Done() && result == nullptr; };
  TextFile file;
  if (name == kStandardInputName)
    AssignFile(file, "");
  else
    AssignFile(file, name, OpenWay::kCommandLine);
  Reset(file);
  InOutCheck();
  bool text_empty = true;
  Origin line{0, 1, 0};  // the line being read
  Origin previous_end;   // the line end of the line before it
  while (!Eof(file)) {
    InOutCheck();
    if (result == nullptr && checker.WantsRest()) {
      ReadRest(file, checker, previous_end, line);
      break;
    }
    if (!text_empty) {  // the loader's separator, before each line once the text has begun
      checker.AddJoin(previous_end);
      if (result) result->Add("\r\n");
      if (feed_stops()) break;
    }
    for (;;) {
      Origin origin = line;
      origin.offset = ReadOffset(file);
      std::string_view piece = ReadLinePiece(file);
      InOutCheck();
      if (piece.empty()) break;
      text_empty = false;
      checker.AddLine(piece, origin);
      if (result) result->Add(piece);
      if (feed_stops()) break;
    }
    if (feed_stops()) break;
    previous_end = line;
    previous_end.offset = ReadOffset(file);
    FinishLine(file);
    InOutCheck();
    if (std::uint64_t next = ReadOffset(file); next != previous_end.offset) {
      ++line.line;
      line.line_start = next;
    }
  }
  CloseFile(file);
  InOutCheck();
  if (result) result->Finish();
}

}  // namespace check
