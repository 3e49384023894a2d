// Linux test library, preloaded into the program: the C library's allocator, of the whole process
// (the language run-time's own allocations among them), with one fault as the environment asks:
//   VANTREL_FAULT="malloc N once"  the N-th allocation fails; "malloc N on": that one and every
//                                  later one
//   VANTREL_FAULT_TALLY=PATH       the run's allocations are written to PATH when it ends
// It stands in front of the C library's own entries (__libc_malloc and the like), which it calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

unsigned long count = 0, fail_at = 0;
bool from_then_on = false, parsed = false;

// Counts an allocation; true when it is the one to fail. The environment is read at the first one,
// which may come before any initialiser has run.
bool Fails() {
  if (!parsed) {
    parsed = true;
    const char* fault = std::getenv("VANTREL_FAULT");
    if (fault != nullptr && std::strncmp(fault, "malloc ", 7) == 0) {
      char* end;
      fail_at = std::strtoul(fault + 7, &end, 10);
      from_then_on = std::strcmp(end, " on") == 0;
    }
  }
  ++count;
  return fail_at != 0 && (count == fail_at || (from_then_on && count > fail_at));
}

// Written with the system's own calls: the C library's streams would allocate.
[[gnu::destructor]] void WriteTally() {
  const char* path = std::getenv("VANTREL_FAULT_TALLY");
  if (path == nullptr) return;
  char text[32] = "malloc ";
  char digits[24];
  int n = 0;
  for (unsigned long value = count; n == 0 || value != 0; value /= 10)
    digits[n++] = static_cast<char>('0' + value % 10);
  std::size_t length = 7;
  while (n > 0) text[length++] = digits[--n];
  text[length++] = '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = write(fd, text, length);  // a lost tally fails the sweep
  close(fd);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  return Fails() ? nullptr : __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  return Fails() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
  return Fails() ? nullptr : __libc_realloc(block, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return Fails() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
  void* got = memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *block = got;
  return 0;
}
void free(void* block) noexcept {
  __libc_free(block);
}

}  // extern "C"
