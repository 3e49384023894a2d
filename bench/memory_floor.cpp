// The least a whole run does with memory: reads the file named on the command line into fresh
// memory, copies it into more fresh memory and compares the two, asking for huge pages as the
// heap tracer does for large blocks. Run beside vantrel, it shows what part of a run the first
// touch of that memory costs on the machine at hand.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char* FreshBlock(std::size_t size) {
  auto* block = static_cast<char*>(std::malloc(size ? size : 1));
  if (block && size >= (std::size_t{32} << 20)) {
    // The advice takes whole pages only; the C allocator's block starts a little past one.
    constexpr std::uintptr_t kPage = 4096;
    auto first = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    auto last = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: memory_floor FILE\n"), 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return std::perror(argv[1]), 1;
  auto size = static_cast<std::size_t>(info.st_size);
  char* text = FreshBlock(size);
  char* copy = FreshBlock(size);
  if (!text || !copy) return std::fprintf(stderr, "out of memory\n"), 1;
  for (std::size_t done = 0; done < size;) {
    ssize_t got = read(fd, text + done, size - done);
    if (got <= 0) return std::perror(argv[1]), 1;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  std::memcpy(copy, text, size);
  std::puts(std::memcmp(copy, text, size) == 0 ? "same" : "different");
  std::free(copy);
  std::free(text);
  return 0;
}
