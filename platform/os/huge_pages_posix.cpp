// POSIX huge pages for the large blocks of the heap.
#include <sys/mman.h>

#include <cstdint>

#include "platform/os/os.h"

namespace platform::os {

void AdviseHugePages(void* block, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  auto first = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  auto last = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace platform::os
