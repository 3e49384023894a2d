// The least a whole run does with short lines: reads the file named on the command line in pieces
// of 1 MiB, as the loader does, joins its lines by CR LF as the loader's rule has it (the line
// ends of each piece marked in one vector pass, each line copied once, straight into the joined
// text) and runs ValidUTF8String on the result. Run beside vantrel by bench/compare.sh, it shows
// what a run costs without the loop that reads one line at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/text/text.h"
#include "platform/text/utf8.h"
#include "platform/textscan/dispatch.h"

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

// The joined text as it grows: the file's lines, each line end (LF, CR, CR LF) a CR LF between
// two lines, the empty lines at the start dropped.
class Joiner {
 public:
  explicit Joiner(char* out) : begin_(out), out_(out) {}
  // Bytes of the current line.
  void Add(const char* bytes, std::size_t size) {
    if (size == 0) return;
    if (!in_line_) Separate();
    in_line_ = true;
    std::memcpy(out_, bytes, size);
    out_ += size;
  }
  void EndLine() {
    if (!in_line_) Separate();  // an empty line
    in_line_ = false;
  }
  std::size_t Size() const { return static_cast<std::size_t>(out_ - begin_); }

 private:
  void Separate() {
    if (out_ != begin_) *out_++ = '\r', *out_++ = '\n';
  }
  char* begin_;
  char* out_;
  bool in_line_ = false;
};

// Joins the lines of one piece; false at the end-of-text mark. `after_cr` says that the piece
// before ended with a CR, whose LF may start this one.
bool JoinPiece(const char* bytes, std::size_t size, std::uint64_t* ends, bool& after_cr,
               Joiner& joined) {
  platform::ChosenTextScans().mark_line_ends(bytes, size, ends);
  std::size_t line = after_cr && bytes[0] == '\n' ? 1 : 0;
  after_cr = false;
  for (std::size_t word = 0; word * 64 < size; ++word) {
    for (std::uint64_t bits = ends[word]; bits != 0; bits &= bits - 1) {
      std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (at < line) continue;  // the LF of a CR LF
      joined.Add(bytes + line, at - line);
      if (bytes[at] == platform::kEndOfText) return false;
      joined.EndLine();
      line = at + 1;
      if (bytes[at] == '\r') {
        if (line == size)
          after_cr = true;
        else if (bytes[line] == '\n')
          ++line;
      }
    }
  }
  joined.Add(bytes + line, size - line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: join_floor FILE\n"), 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return std::perror(argv[1]), 1;
  auto size = static_cast<std::size_t>(info.st_size);
  platform::Text text;
  text.reserve(size + size / 2 + 2);  // "a" LF lines grow the most: by half
  text.ResizeUninitialized(text.capacity());
  Joiner joined(text.MutableData());
  std::vector<char> piece(kPiece);
  std::vector<std::uint64_t> ends((kPiece + 63) / 64);
  bool after_cr = false;
  for (;;) {
    ssize_t got = read(fd, piece.data(), kPiece);
    if (got < 0) return std::perror(argv[1]), 1;
    if (got == 0 ||
        !JoinPiece(piece.data(), static_cast<std::size_t>(got), ends.data(), after_cr, joined))
      break;
  }
  close(fd);
  text.ResizeUninitialized(joined.Size());
  std::puts(platform::ValidUTF8String(text) == text ? "OK" : "NotOK");
  return 0;
}
