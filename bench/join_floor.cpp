// The least a whole run does with short lines: reads the file named on the command line whole,
// joins its lines by CR LF as the loader's rule has it (the line ends marked in one vector pass,
// each line copied once), and runs ValidUTF8String on the result. Run beside vantrel by
// bench/compare.sh, it shows what a run costs without a loop that reads one line at a time.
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

// The file's bytes up to its end-of-text mark, joined: each line end (LF, CR, CR LF) becomes CR
// LF between lines, empty lines at the start are dropped, and nothing follows the last line.
platform::Text Join(const char* bytes, std::size_t size) {
  std::vector<std::uint64_t> ends(size / 64 + 1);
  platform::ChosenTextScans().mark_line_ends(bytes, size, ends.data());
  platform::Text joined;
  joined.reserve(size + size / 2 + 2);  // "a" LF lines grow the most: by half
  joined.SetSize(joined.capacity());
  char* const begin = joined.data();
  char* out = begin;
  std::size_t line = 0;  // where the line being read starts
  auto add = [&](std::size_t end) {
    if (out != begin) *out++ = '\r', *out++ = '\n';
    std::memcpy(out, bytes + line, end - line);
    out += end - line;
  };
  for (std::size_t word = 0; word < ends.size(); ++word) {
    for (std::uint64_t bits = ends[word]; bits != 0; bits &= bits - 1) {
      std::size_t at = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (at < line) continue;  // the LF of a CR LF
      if (bytes[at] == platform::kEndOfText) {
        size = at;
        goto done;
      }
      if (out != begin || at != line) add(at);
      line = at + 1 + (bytes[at] == '\r' && at + 1 < size && bytes[at + 1] == '\n');
    }
  }
done:
  if (line < size) add(size);
  joined.SetSize(static_cast<std::size_t>(out - begin));
  return joined;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: join_floor FILE\n"), 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return std::perror(argv[1]), 1;
  auto size = static_cast<std::size_t>(info.st_size);
  std::vector<char> bytes(size + 1);
  for (std::size_t done = 0; done < size;) {
    ssize_t got = read(fd, bytes.data() + done, size - done);
    if (got <= 0) return std::perror(argv[1]), 1;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  const platform::Text text = Join(bytes.data(), size);
  std::puts(platform::ValidUTF8String(text) == text ? "OK" : "NotOK");
  return 0;
}
