// A file through the loader's rules, as the checker's core and the routine's result need it: the
// program's text-file service reads it line by line, in pieces of its buffer, and the lines are
// joined with CR LF as the loader joins them; nothing of the file is held beyond one buffer.
#pragma once

#include <functional>
#include <string_view>

#include "src/check/text_check.h"

namespace check {

// Receives the routine's result in pieces, in order.
using ResultSink = std::function<void(std::string_view piece)>;

// The routine's result of a text that streams in, piece by piece: each piece goes to
// ValidUTF8String as it comes, but for the up to three bytes at its end that may begin a sequence
// the next piece completes; the text ends at its first NUL.
class ResultWriter {
 public:
  explicit ResultWriter(ResultSink sink) : sink_(std::move(sink)) {}
  void Add(std::string_view bytes);
  void Finish();

 private:
  void Write(std::string_view bytes);

  ResultSink sink_;
  std::string held_;
  bool cut_ = false;
};

// The name that stands for standard input.
inline constexpr std::string_view kStandardInputName = "-";

// Reads the file `name` (standard input for kStandardInputName) with the loader's rules and feeds
// the loaded text to `checker` and, when given, to `result`; stops early when the checker is done
// and no result is wanted. A name is opened as a command-line tool opens it: an empty one names no
// file, and a FIFO is waited on until its writer comes. Failures raise the platform's errors
// (EInOutError for one of the system).
void ReadLoaded(std::string_view name, TextChecker& checker, ResultWriter* result);

}  // namespace check
