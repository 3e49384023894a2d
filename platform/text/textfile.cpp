// Buffered text files over the operating-system interface.
#include "platform/text/textfile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/errors/iocodes.h"
#include "platform/text/text.h"
#include "platform/text/textfile_testing.h"
#include "platform/textscan/dispatch.h"

namespace platform {
namespace {

std::size_t text_file_buffer_size = std::size_t{1} << 20;

// The smallest read buffer of a file whose size is known. The size is only what the system said at
// the open: the system's own files (under /proc) say 0, and a file may grow while it is read; a
// page at least keeps such a file from being read a byte at a time.
constexpr std::size_t kSmallestSizedBuffer = 4096;

// The read buffer for a file of `size` bytes (-1 when unknown): the whole file and a byte more, up
// to the usual size, so a small file takes a small block from the heap instead of pages mapped and
// unmapped for it.
std::size_t BufferSizeFor(std::int64_t size) {
  if (size < 0 || static_cast<std::uint64_t>(size) >= text_file_buffer_size)
    return text_file_buffer_size;
  return std::min(std::max(static_cast<std::size_t>(size) + 1, kSmallestSizedBuffer),
                  text_file_buffer_size);
}

}  // namespace

TextFile::~TextFile() {
  if (IsOpen() && !os::IsStandardHandle(handle_)) os::Close(handle_);
}

bool TextFile::Refill() {
  if (at_end_) return false;
  taken_before_buffer_ += filled_;
  position_ = filled_ = 0;
  int code = os::Read(handle_, buffer_.get(), buffer_size_, filled_);
  if (code != 0) SetIoResult(code);
  ChosenTextScans().mark_line_ends(buffer_.get(), filled_, line_ends_);
  if (unread_ >= 0)
    unread_ = std::max<std::int64_t>(0, unread_ - static_cast<std::int64_t>(filled_));
  if (filled_ == 0) at_end_ = true;
  return filled_ > 0;
}

void AssignFile(TextFile& file, std::string_view name, OpenWay way) {
  file.name_ = name;
  file.way_ = way;
  file.assigned_ = true;
}

void Reset(TextFile& file) {
  if (!file.assigned_) return SetIoResult(kIoFileNotAssigned);
  if (file.IsOpen()) CloseFile(file);
  os::Handle handle = os::StandardInput();
  if (file.way_ == OpenWay::kCommandLine) {
    if (int code = os::OpenForReadingWaiting(file.name_, handle)) return SetIoResult(code);
  } else if (!file.name_.empty()) {
    if (int code = os::OpenForReading(file.name_, handle)) return SetIoResult(code);
  }
  // Open from here on, so that memory running out for the buffer leaves a file that its close
  // releases, and the out-of-memory error passes on.
  file.handle_ = handle;
  file.position_ = file.filled_ = 0;
  file.taken_before_buffer_ = 0;
  file.at_end_ = file.at_line_end_ = file.first_line_read_ = false;
  const std::int64_t size = os::FileSize(handle);
  if (!file.buffer_) {
    file.buffer_size_ = 0;  // until the buffer is there
    file.AllocateBuffer(BufferSizeFor(size));
  }
  file.unread_ = size;
}

void TextFile::AllocateBuffer(std::size_t size) {
  // The marks start at the first word boundary past the bytes a short line's copy may read.
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  const std::size_t marks_at = (size + Text::kShortCopy + kWord - 1) / kWord * kWord;
  const std::size_t words = (size + 63) / 64;
  buffer_ = std::make_unique_for_overwrite<char[]>(marks_at + words * kWord);
  buffer_size_ = size;
  line_ends_ = reinterpret_cast<std::uint64_t*>(buffer_.get() + marks_at);
}

bool TextFile::EofSlowPath() {
  if (!IsOpen()) {
    SetIoResult(kIoFileNotOpen);
    return true;
  }
  return AtEndOfText();
}

void TextFile::ReserveRest(Text& line, std::uint64_t extra) {
  if (unread_ < 0) return;
  // Summed in 64 bits, where it cannot wrap: the line's size and the file's rest are each below
  // 2^63 and what the buffer holds is small. `extra` may be as much as the rest again: a sum that
  // would wrap with it is beyond every limit.
  std::uint64_t wanted = line.size() + (filled_ - position_) + static_cast<std::uint64_t>(unread_);
  if (__builtin_add_overflow(wanted, extra, &wanted)) return;
  // Beyond what a text can hold (a large file in a 32-bit build) the line simply grows; a file
  // may still end, at byte 26, within the limit.
  if (wanted <= line.capacity() || wanted > TextSizeLimit()) return;
  // Only a head start: where memory is short, the line still grows as it is read, and fails
  // there if it must.
  line.TryReserve(static_cast<std::size_t>(wanted));
}

std::uint64_t TextFile::JoinGrowthGuess() const {
  if (unread_ <= 0) return 0;
  const auto unread = static_cast<std::uint64_t>(unread_);
  if (position_ == filled_) return unread / 8;  // nothing buffered to judge by
  // As many again for each buffer's worth not read yet. No more than the rest of the file: ends
  // are at most the buffered bytes.
  const std::uint64_t ends = GrowingLineEnds();
  const std::uint64_t guess = ends + unread / (filled_ - position_) * ends;
  return std::max(unread / 8, guess + guess / 8);
}

std::uint64_t TextFile::GrowingLineEnds() const {
  const std::size_t words = (filled_ + 63) / 64;
  std::uint64_t marks = 0;
  std::uint64_t pairs = 0;
  for (std::size_t word = position_ / 64; word < words; ++word) {
    std::uint64_t bits = line_ends_[word];
    if (word == position_ / 64) bits &= ~std::uint64_t{0} << (position_ % 64);
    marks += static_cast<std::uint64_t>(__builtin_popcountll(bits));
    // Marks followed by a mark (the next word's first one too) may be CR LF pairs; the bytes
    // tell. The marks past what is buffered are clear, so the byte after each one is buffered.
    const std::uint64_t next_first = word + 1 < words ? line_ends_[word + 1] & 1 : 0;
    for (std::uint64_t followed = bits & (bits >> 1 | next_first << 63); followed != 0;
         followed &= followed - 1) {
      const std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(followed));
      if (buffer_[at] == '\r' && buffer_[at + 1] == '\n') ++pairs;
    }
  }
  return marks - 2 * pairs;
}

void TextFile::ScanLine(Text* line) {
  if (line && !first_line_read_) {
    // The first line usually starts the text that all lines are joined into; room for the whole
    // file, and more for line ends that grow to CR LF, spares copying that text again each time
    // it outgrows its storage.
    first_line_read_ = true;
    ReserveRest(*line, JoinGrowthGuess());
  }
  bool reserved = false;
  while (Fill()) {
    const char* begin = buffer_.get() + position_;
    const char* end = buffer_.get() + filled_;
    std::size_t at;
    const char* stop = NextLineEnd(at) ? buffer_.get() + at : end;
    if (line) {
      // A line longer than the buffer: room for the rest of the file at once, so that the line is
      // not copied again each time it outgrows its storage.
      if (stop == end && !reserved) {
        ReserveRest(*line, 0);
        reserved = true;
      }
      std::size_t piece = static_cast<std::size_t>(stop - begin);
      CheckedTextSize({line->size(), piece});
      line->append(begin, piece);
    }
    position_ += static_cast<std::size_t>(stop - begin);
    if (stop != end) break;
  }
  at_line_end_ = true;
}

void TextFile::ReadLineSlowPath(Text& line) {
  line.clear();
  if (!IsOpen())
    SetIoResult(kIoFileNotOpen);
  else
    ScanLine(&line);
}

void TextFile::FinishLineSlowPath() {
  if (!IsOpen()) return SetIoResult(kIoFileNotOpen);
  if (!at_line_end_) ScanLine(nullptr);  // whatever is left of the line
  if (AtEndOfText()) return;
  char ended_by = buffer_[position_++];
  at_line_end_ = false;
  if (ended_by == '\r' && Fill() && buffer_[position_] == '\n') ++position_;
}

void CloseFile(TextFile& file) {
  if (!file.IsOpen()) return SetIoResult(kIoFileNotOpen);
  os::Handle handle = file.handle_;
  file.handle_ = os::kNoHandle;
  file.buffer_.reset();
  file.line_ends_ = nullptr;
  file.position_ = file.filled_ = 0;  // nothing buffered: the inline tests take the closed case
  file.at_line_end_ = false;
  if (!os::IsStandardHandle(handle)) {
    if (int code = os::Close(handle)) SetIoResult(code);
  }
}

std::string_view ReadLinePiece(TextFile& file) {
  if (!file.IsOpen()) {
    SetIoResult(kIoFileNotOpen);
    return {};
  }
  if (file.at_line_end_ || !file.Fill()) {
    file.at_line_end_ = true;
    return {};
  }
  const char* begin = file.buffer_.get() + file.position_;
  const char* end = file.buffer_.get() + file.filled_;
  const char* stop = ChosenTextScans().find_line_end(begin, end);
  file.position_ += static_cast<std::size_t>(stop - begin);
  if (stop != end) file.at_line_end_ = true;
  return {begin, static_cast<std::size_t>(stop - begin)};
}

std::string_view ReadTextPiece(TextFile& file) {
  if (!file.IsOpen()) {
    SetIoResult(kIoFileNotOpen);
    return {};
  }
  file.at_line_end_ = false;
  if (!file.Fill()) return {};
  const char* begin = file.buffer_.get() + file.position_;
  const std::size_t buffered = file.filled_ - file.position_;
  const void* mark = std::memchr(begin, kEndOfText, buffered);
  const std::size_t size =
      mark ? static_cast<std::size_t>(static_cast<const char*>(mark) - begin) : buffered;
  file.position_ += size;
  return {begin, size};
}

std::uint64_t ReadOffset(const TextFile& file) {
  return file.taken_before_buffer_ + file.position_;
}

void SetTextFileBufferSize(std::size_t size) {
  text_file_buffer_size = size;
}

bool FileExists(std::string_view name) {
  // No wildcard expansion: a pattern names no file, whatever it would match.
  if (name.empty() || name.find_first_of("*?") != name.npos) return false;
  return os::RegularFileExists(name);
}
bool DeleteFile(std::string_view name) {
  return os::RemoveFile(name);
}

}  // namespace platform
