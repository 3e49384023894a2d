// Console output through a small line buffer, and the one-line read of standard input.
#include "platform/text/console.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/errors/iocodes.h"
#include "platform/os/buffered_write.h"
#include "platform/os/os.h"
#include "platform/text/textfile.h"

namespace platform {
namespace {

// Lives in static storage so that writing a line never allocates.
char output_buffer[4096];
std::size_t output_used = 0;

void Flush() {
  if (output_used == 0) return;
  int code = os::WriteAll(os::StandardOutput(), output_buffer, output_used);
  output_used = 0;
  if (code != 0) SetIoResult(code);
}

// The one-line read looks at standard input in blocks of this size.
char input_block[65536];

// How much of what the read looked at belongs to the line, and whether the line is complete.
struct LineStep {
  std::size_t taken;
  bool complete;
  bool after_cr;  // the line ended in a CR: an LF right after it belongs to it too
};

LineStep ScanLineEnd(const char* bytes, std::size_t size, bool after_cr) {
  if (after_cr) return {size > 0 && bytes[0] == '\n' ? 1u : 0u, true, false};
  for (std::size_t i = 0; i < size; ++i) {
    switch (bytes[i]) {
      case kEndOfText:  // left for whoever reads next
        return {i, true, false};
      case '\n':
        return {i + 1, true, false};
      case '\r':
        if (i + 1 < size) return {i + 1 + (bytes[i + 1] == '\n'), true, false};
        return {i + 1, false, true};
    }
  }
  return {size, false, false};
}

// Takes `size` bytes that a look found waiting.
int TakeInput(std::size_t size) {
  while (size > 0) {
    std::size_t got = 0;
    if (int code =
            os::Read(os::StandardInput(), input_block, std::min(size, sizeof input_block), got))
      return code;
    if (got == 0) break;
    size -= got;
  }
  return 0;
}

bool Peeks(os::LookAhead look_ahead) {
  return look_ahead == os::LookAhead::kPeekPipe || look_ahead == os::LookAhead::kPeekSocket ||
         look_ahead == os::LookAhead::kPeekMessage;
}

// Takes what the line needs of the bytes a look found: `taken` bytes of a pipe or stream, or the
// whole message they lie in (a read takes a message whole). A message whose first byte does not
// belong to the line (byte 26, or no LF after a CR) is left where it is.
int TakeLooked(os::LookAhead look_ahead, std::size_t taken) {
  if (look_ahead != os::LookAhead::kPeekMessage) return TakeInput(taken);
  std::size_t got = 0;
  return taken > 0 ? os::Read(os::StandardInput(), input_block, sizeof input_block, got) : 0;
}

// Looks at the next bytes of standard input and takes those of the line. A pipe or socket is
// looked at in place and a file read ahead and sought back, so only the line is consumed (of a
// message socket, only the messages the line lies in); other inputs (a terminal) are read a byte
// at a time, and the byte that shows whether a CR stands alone, or a byte 26 at the start, is
// taken with them. False when the line is complete, the input at its end or an error pending.
bool ReadLineStep(os::LookAhead look_ahead, bool& after_cr) {
  std::size_t got = 0;
  os::Handle input = os::StandardInput();
  int code = Peeks(look_ahead)
                 ? os::Peek(input, look_ahead, input_block, sizeof input_block, got)
                 : os::Read(input, input_block,
                            look_ahead == os::LookAhead::kSeekBack ? sizeof input_block : 1, got);
  if (code == 0 && got > 0) {
    LineStep step = ScanLineEnd(input_block, got, after_cr);
    after_cr = step.after_cr;
    if (Peeks(look_ahead))
      code = TakeLooked(look_ahead, step.taken);
    else if (look_ahead == os::LookAhead::kSeekBack && step.taken < got)
      code = os::SeekRelative(input, -static_cast<std::int64_t>(got - step.taken));
    if (code == 0 && !step.complete) return true;
  }
  if (code != 0) SetIoResult(code);
  return false;
}

}  // namespace

void Write(std::string_view text) {
  os::BufferedWrite(output_buffer, output_used, text, Flush);
}

void WriteLn() {
  Write("\r\n");
  Flush();
}

void WriteLine(std::string_view text) {
  Write(text);
  InOutCheck();
  WriteLn();
  InOutCheck();
}

void ReadLineFromInput() {
  os::LookAhead look_ahead = os::LookAheadOf(os::StandardInput());
  bool after_cr = false;
  while (ReadLineStep(look_ahead, after_cr)) {
  }
  InOutCheck();
}

void FlushStandardOutput() {
  Flush();
}

}  // namespace platform
