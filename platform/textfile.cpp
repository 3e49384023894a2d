// Buffered text files over the operating-system interface.
#include "textfile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "errors.h"
#include "iocodes.h"
#include "text.h"
#include "vector.h"

namespace platform {
namespace {

std::size_t text_file_buffer_size = std::size_t{1} << 20;

// The first LF, CR or end-of-text mark in [begin, end), or end. Tests a word at a time and looks
// at single bytes only in the word that holds a match.
const char* FindLineEndScalar(const char* begin, const char* end) {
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

#if VANTREL_X86

// The same, a vector of 16 or 32 bytes at a time.
[[gnu::target("sse2")]] const char* FindLineEndSse2(const char* p, const char* end) {
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), eot = _mm_set1_epi8(kEndOfText);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                _mm_cmpeq_epi8(v, eot));
    if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return FindLineEndScalar(p, end);
}

[[gnu::target("avx2")]] const char* FindLineEndAvx2(const char* p, const char* end) {
  const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'),
                eot = _mm256_set1_epi8(kEndOfText);
  for (; end - p >= 32; p += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hits =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)),
                        _mm256_cmpeq_epi8(v, eot));
    if (int mask = _mm256_movemask_epi8(hits))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return FindLineEndSse2(p, end);
}

#endif

using FindLineEndFunction = const char* (*)(const char*, const char*);

FindLineEndFunction ChooseFindLineEnd() {
#if VANTREL_X86
  if (CpuHasAvx2()) return FindLineEndAvx2;
  if (CpuHasSse2()) return FindLineEndSse2;
#endif
  return FindLineEndScalar;
}

// Chooses on first use and stays out of the way afterwards, so that files work from static
// initialisation on (the pointer is set before any code runs).
const char* FindLineEndFirstUse(const char* begin, const char* end) {
  detail::find_line_end = ChooseFindLineEnd();
  return detail::find_line_end(begin, end);
}

const char* FindLineEnd(const char* begin, const char* end) {
  return detail::find_line_end(begin, end);
}

}  // namespace

const char* (*detail::find_line_end)(const char*, const char*) = FindLineEndFirstUse;

TextFile::~TextFile() {
  if (IsOpen() && !os::IsStandardHandle(handle_)) os::Close(handle_);
}

bool TextFile::Refill() {
  if (at_end_) return false;
  position_ = filled_ = 0;
  int code = os::Read(handle_, buffer_.get(), buffer_size_, filled_);
  if (code != 0) SetIoResult(code);
  if (unread_ >= 0)
    unread_ = std::max<std::int64_t>(0, unread_ - static_cast<std::int64_t>(filled_));
  if (filled_ == 0) at_end_ = true;
  return filled_ > 0;
}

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
  file.unread_ = os::FileSize(handle);
  file.position_ = file.filled_ = 0;
  file.at_end_ = file.at_line_end_ = file.first_line_read_ = false;
}

bool TextFile::EofRare() {
  if (!IsOpen()) {
    SetIoResult(kIoFileNotOpen);
    return true;
  }
  return AtEndOfText();
}

void TextFile::ReserveRest(std::string& line, std::uint64_t extra) {
  if (unread_ < 0) return;
  // Summed in 64 bits, where it cannot wrap: the line's size and the file's rest are each below
  // 2^63, what the buffer holds is small, and `extra` is an eighth of the file at most.
  std::uint64_t wanted = line.size() + (filled_ - position_) + static_cast<std::uint64_t>(unread_);
  wanted += extra;
  // Beyond what a text can hold (a large file in a 32-bit build) the line simply grows; a file
  // may still end, at byte 26, within the limit.
  if (wanted <= line.capacity() || wanted > TextSizeLimit()) return;
  try {
    line.reserve(static_cast<std::size_t>(wanted));
  } catch (const EOutOfMemory&) {
    // Only a head start: the line still grows as it is read, and fails there if memory is short.
  }
}

void TextFile::ScanLine(std::string* line) {
  if (line && !first_line_read_) {
    // The first line usually starts the text that all lines are joined into; room for the whole
    // file, and an eighth more for line ends that grow to CR LF, spares copying that text again
    // each time it outgrows its storage.
    first_line_read_ = true;
    ReserveRest(*line, static_cast<std::uint64_t>(std::max<std::int64_t>(unread_, 0)) / 8);
  }
  bool reserved = false;
  while (Fill()) {
    const char* begin = buffer_.get() + position_;
    const char* end = buffer_.get() + filled_;
    const char* stop = FindLineEnd(begin, end);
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

void TextFile::ReadLineRare(std::string& line) {
  line.clear();
  if (!IsOpen())
    SetIoResult(kIoFileNotOpen);
  else
    ScanLine(&line);
}

void TextFile::ReadLnRare() {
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
  file.position_ = file.filled_ = 0;  // nothing buffered: the inline tests take the closed case
  file.at_line_end_ = false;
  if (!os::IsStandardHandle(handle)) {
    if (int code = os::Close(handle)) SetIoResult(code);
  }
}

void SetTextFileBufferSize(std::size_t size) {
  text_file_buffer_size = size;
}

bool FileExists(std::string_view name) {
  // No wildcard expansion: a pattern names no file, whatever it would match.
  if (name.empty() || name.find_first_of("*?") != name.npos) return false;
  return os::FileExists(name);
}
bool DeleteFile(std::string_view name) {
  return os::DeleteFile(name);
}

}  // namespace platform
