// Console output through a small line buffer, and the one-line read of standard input.
#include "console.h"

#include <cstring>

#include "iocodes.h"
#include "os.h"
#include "textfile.h"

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

// Reads one byte of standard input; false at its end or on an error (which is left pending).
bool ReadInputByte(char& byte) {
  std::size_t got = 0;
  if (int code = os::Read(os::StandardInput(), &byte, 1, got)) SetIoResult(code);
  return got == 1;
}

// Gives a byte that belongs to the next line back, where the input can seek.
void UnreadInputByte() {
  os::SeekRelative(os::StandardInput(), -1);
}

}  // namespace

void Write(std::string_view text) {
  while (!text.empty()) {
    if (output_used == sizeof output_buffer) Flush();
    std::size_t n = std::min(text.size(), sizeof output_buffer - output_used);
    std::memcpy(output_buffer + output_used, text.data(), n);
    output_used += n;
    text.remove_prefix(n);
  }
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
  char byte;
  while (ReadInputByte(byte)) {
    if (byte == kEndOfText) {
      UnreadInputByte();
      break;
    }
    if (byte == '\n') break;
    if (byte == '\r') {
      if (ReadInputByte(byte) && byte != '\n') UnreadInputByte();
      break;
    }
  }
  InOutCheck();
}

void FlushStandardOutput() {
  Flush();
}

}  // namespace platform
