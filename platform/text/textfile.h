// Buffered text files: bind, open for reading, end-of-text test, line reading, close, and the
// existence test and deletion of files. Every operation leaves an input/output code pending
// (iocodes.h) instead of failing; the caller follows it with InOutCheck().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/os.h"
#include "platform/text/text.h"
#include "platform/textscan/dispatch.h"

namespace platform {

// How Reset opens the bound name. The program's way: an empty name is standard input, and the
// open never waits (a FIFO without a writer reads as empty). A command-line tool's way, for the
// names its user gives: every name is a file's (an empty one names none, and the open fails as
// the system refuses it), and a FIFO's open waits for its writer, so that it reads as it comes.
enum class OpenWay { kProgram, kCommandLine };

class TextFile {
 public:
  TextFile() = default;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  // A file still open when its handle goes away is closed without a report.
  ~TextFile();

  bool IsOpen() const { return handle_ != os::kNoHandle; }

 private:
  friend void AssignFile(TextFile&, std::string_view, OpenWay);
  friend void Reset(TextFile&);
  friend bool Eof(TextFile&);
  friend void ReadLine(TextFile&, Text&);
  friend void FinishLine(TextFile&);
  friend void CloseFile(TextFile&);
  friend std::string_view ReadLinePiece(TextFile&);
  friend std::string_view ReadTextPiece(TextFile&);
  friend std::uint64_t ReadOffset(const TextFile&);

  // The slow paths of the end-of-text test, the line read and the line finish: the cases that the
  // inline parts below leave out (a closed file, a used-up buffer, the first line, a line end at
  // the buffer's edge).
  bool EofSlowPath();
  void ReadLineSlowPath(Text& line);
  void FinishLineSlowPath();

  // True while bytes are buffered; refills an exhausted buffer, false at the end of the input or on
  // an error. The buffered case is inline: it is the one taken for nearly every line.
  bool Fill() { return position_ < filled_ || Refill(); }
  // Reads the next piece of the file into the buffer and marks its line ends.
  bool Refill();
  void AllocateBuffer(std::size_t size);
  bool AtEndOfText() { return !Fill() || buffer_[position_] == kEndOfText; }
  // Moves the read position to the next line end, appending what it passes to `line` if given.
  void ScanLine(Text* line);
  // The next line end from the read position on within the buffer, from the marks that the refill
  // set for the whole buffer; false when the buffer has none.
  bool NextLineEnd(std::size_t& stop) const {
    std::size_t word = position_ / 64;
    std::uint64_t ends = line_ends_[word] >> (position_ % 64);
    if (ends != 0) [[likely]] {
      stop = position_ + static_cast<std::size_t>(__builtin_ctzll(ends));
      return true;
    }
    for (const std::size_t words = (filled_ + 63) / 64; ++word < words;) {
      if (std::uint64_t later = line_ends_[word]) {
        stop = word * 64 + static_cast<std::size_t>(__builtin_ctzll(later));
        return true;
      }
    }
    return false;
  }
  // How much the rest of a file of known size may grow as its lines are joined by CR LF: an eighth
  // of what is not read yet, or more where the buffer's lines are that short, judged by its line
  // ends (lines of a few bytes grow by half and more); nothing once the whole file is buffered.
  std::uint64_t JoinGrowthGuess() const;
  // The line ends buffered from the read position on that grow when joined by CR LF: each bare LF
  // or CR by a byte, a CR LF pair by none.
  std::uint64_t GrowingLineEnds() const;
  // Makes room in `line` for what is left of a file of known size, and `extra` bytes more.
  void ReserveRest(Text& line, std::uint64_t extra);

  std::string name_;
  bool assigned_ = false;
  OpenWay way_ = OpenWay::kProgram;
  bool at_end_ = false;
  bool at_line_end_ = false;  // the read position is on a line end (or the end) already
  bool first_line_read_ = false;
  os::Handle handle_ = os::kNoHandle;
  // The read buffer, Text::kShortCopy bytes more that a line's copy may read, and a bit for each
  // byte of it that is a line end (line_ends_, in the same block), set at each refill.
  std::unique_ptr<char[]> buffer_;
  std::uint64_t* line_ends_ = nullptr;
  std::size_t buffer_size_ = 0;  // chosen when the file is opened
  std::size_t position_ = 0;     // with filled_, 0 while the file is closed
  std::size_t filled_ = 0;
  std::int64_t unread_ = -1;  // bytes of a regular file not yet in the buffer; -1 when unknown
  std::uint64_t taken_before_buffer_ = 0;  // bytes of the input before what is buffered
};

// Binds the handle to a name, to be opened in `way`; no input or output, cannot fail. An empty
// name denotes standard input, the program's way.
void AssignFile(TextFile& file, std::string_view name, OpenWay way = OpenWay::kProgram);
// Opens the bound file for reading, never creating it; on failure the handle stays closed.
void Reset(TextFile& file);
// True when no byte is left or the next byte is the end-of-text mark.
inline bool Eof(TextFile& file);
// Reads into `line` (replacing its content, keeping its capacity) the bytes up to, not
// including, the next LF, CR or end-of-text mark, or up to the end of the file; the read position
// stays on that byte. The first line read from a file of known size gets room for the whole file
// and for the line ends that grow to CR LF (an eighth more at least, judged by the buffer's line
// ends), as it usually starts the text the lines are joined into.
inline void ReadLine(TextFile& file, Text& line);
// Consumes the line end at the read position: LF, or CR with an LF right after it (also across a
// buffer refill); nothing at the end-of-text mark or the end of the file.
inline void FinishLine(TextFile& file);
// Closes an open file (standard input stays open for the process); 103 when it is not open.
void CloseFile(TextFile& file);
// The next piece of the line at the read position, as ReadLine would append it, without copying:
// the bytes up to the line end or the end of what is buffered, whichever comes first, and the
// read position moves past them. Empty once the line has ended (then FinishLine goes on). The
// view stays valid until the next operation on the file. Lets a reader go through a line of any
// length in bounded memory.
std::string_view ReadLinePiece(TextFile& file);
// The next piece of the text at the read position, lines and line ends as they stand in the file:
// what is buffered, up to the end-of-text mark; empty at the mark or the end of the file. The read
// position moves past it, and the view stays valid until the next operation on the file. For a
// reader that goes through the rest of a text faster than line by line.
std::string_view ReadTextPiece(TextFile& file);
// How many bytes of the input lie before the read position: the offset in a file of the next
// byte to be read.
std::uint64_t ReadOffset(const TextFile& file);

// True only for an existing file: a directory, an empty name and a wildcard name are absent.
bool FileExists(std::string_view name);
// Deletes a file; false when it could not.
bool DeleteFile(std::string_view name);

namespace detail {
// Which bytes end a line, by byte: one load and a test, as the line reader asks for every line.
inline constexpr struct LineEndTable {
  bool ends[256] = {};
  constexpr LineEndTable() {
    ends[std::uint8_t{'\n'}] = ends[std::uint8_t{'\r'}] = ends[std::uint8_t{kEndOfText}] = true;
  }
} kLineEnds;
inline bool IsLineEnd(char c) {
  return kLineEnds.ends[static_cast<unsigned char>(c)];
}
}  // namespace detail

// The inline parts take the case of nearly every line of a text: a byte buffered, the line and
// its end within the buffer. A closed file has nothing buffered, so it takes the out-of-line way.
inline bool Eof(TextFile& file) {
  if (file.position_ < file.filled_) [[likely]]
    return file.buffer_[file.position_] == kEndOfText;
  return file.EofSlowPath();
}

inline void ReadLine(TextFile& file, Text& line) {
  const std::size_t at = file.position_;
  if (at < file.filled_ && file.first_line_read_) [[likely]] {
    const char* begin = file.buffer_.get() + at;
    // An empty line (a file of line ends) ends at once, without a look at the marks. Nothing is
    // stored: the read position stays on the line end, where every later step sees the line as
    // ended whether at_line_end_ says so or not.
    if (detail::IsLineEnd(*begin)) {
      line.clear();
      return;
    }
    if (std::size_t stop; file.NextLineEnd(stop)) [[likely]] {
      line.AssignShort(begin, stop - at);
      file.position_ = stop;
      file.at_line_end_ = true;
      return;
    }
  }
  file.ReadLineSlowPath(line);
}

inline void FinishLine(TextFile& file) {
  // A line end with the byte after it buffered too: LF, or CR with or without an LF. Whether the
  // line before it was read makes no difference here: nothing of it is left.
  const std::size_t at = file.position_;
  if (at + 1 < file.filled_) [[likely]] {
    const char* end = file.buffer_.get() + at;
    if (end[0] == '\n') [[likely]] {
      file.position_ = at + 1;
      file.at_line_end_ = false;
      return;
    }
    if (end[0] == '\r') {
      file.position_ = at + 1 + (end[1] == '\n');
      file.at_line_end_ = false;
      return;
    }
  }
  file.FinishLineSlowPath();
}

}  // namespace platform
