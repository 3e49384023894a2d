// Buffered text files over the operating-system interface.
#include "textfile.h"

#include <cstdint>
#include <cstring>

#include "iocodes.h"

namespace platform {
namespace {

std::size_t text_file_buffer_size = std::size_t{1} << 20;

// The first LF, CR or end-of-text mark in [begin, end), or end. Tests a word at a time and looks
// at single bytes only in the word that holds a match.
const char* FindLineEnd(const char* begin, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  auto has_byte = [](std::uint64_t word, std::uint8_t byte) {
    std::uint64_t x = word ^ (kOnes * byte);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  const char* p = begin;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (has_byte(word, '\n') || has_byte(word, '\r') || has_byte(word, kEndOfText)) break;
  }
  for (; p != end; ++p)
    if (*p == '\n' || *p == '\r' || *p == kEndOfText) return p;
  return end;
}

}  // namespace

TextFile::~TextFile() {
  if (IsOpen() && !os::IsStandardHandle(handle_)) os::Close(handle_);
}

bool TextFile::Fill() {
  if (position_ < filled_) return true;
  if (at_end_) return false;
  position_ = filled_ = 0;
  int code = os::Read(handle_, buffer_.get(), buffer_size_, filled_);
  if (code != 0) SetIoResult(code);
  if (filled_ == 0) at_end_ = true;
  return filled_ > 0;
}

bool TextFile::AtEndOfText() { return !Fill() || buffer_[position_] == kEndOfText; }

void AssignFile(TextFile& file, std::string_view name) {
  file.name_ = name;
  file.assigned_ = true;
}

void Reset(TextFile& file) {
  if (!file.assigned_) return SetIoResult(kIoFileNotAssigned);
  if (file.IsOpen()) CloseFile(file);
  os::Handle handle = os::StandardInput();
  if (!file.name_.empty()) {
    if (int code = os::OpenForReading(file.name_, handle)) return SetIoResult(code);
  }
  if (!file.buffer_) {
    file.buffer_size_ = text_file_buffer_size;
    file.buffer_ = std::make_unique_for_overwrite<char[]>(file.buffer_size_);
  }
  file.handle_ = handle;
  file.position_ = file.filled_ = 0;
  file.at_end_ = false;
}

bool Eof(TextFile& file) {
  if (!file.IsOpen()) {
    SetIoResult(kIoFileNotOpen);
    return true;
  }
  return file.AtEndOfText();
}

void TextFile::ScanLine(std::string* line) {
  while (Fill()) {
    const char* begin = buffer_.get() + position_;
    const char* end = buffer_.get() + filled_;
    const char* stop = FindLineEnd(begin, end);
    if (line) line->append(begin, stop);
    position_ += static_cast<std::size_t>(stop - begin);
    if (stop != end) break;
  }
}

std::string ReadLine(TextFile& file) {
  std::string line;
  if (!file.IsOpen())
    SetIoResult(kIoFileNotOpen);
  else
    file.ScanLine(&line);
  return line;
}

void ReadLn(TextFile& file) {
  if (!file.IsOpen()) return SetIoResult(kIoFileNotOpen);
  file.ScanLine(nullptr);  // whatever is left of the line
  if (file.AtEndOfText()) return;
  char ended_by = file.buffer_[file.position_++];
  if (ended_by == '\r' && file.Fill() && file.buffer_[file.position_] == '\n') ++file.position_;
}

void CloseFile(TextFile& file) {
  if (!file.IsOpen()) return SetIoResult(kIoFileNotOpen);
  os::Handle handle = file.handle_;
  file.handle_ = os::kNoHandle;
  file.buffer_.reset();
  if (!os::IsStandardHandle(handle)) {
    if (int code = os::Close(handle)) SetIoResult(code);
  }
}

void SetTextFileBufferSize(std::size_t size) { text_file_buffer_size = size; }

bool FileExists(std::string_view name) { return os::FileExists(name); }
bool DeleteFile(std::string_view name) { return os::DeleteFile(name); }

}  // namespace platform
