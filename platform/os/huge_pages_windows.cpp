// Windows huge pages for the large blocks of the heap.
#include <cstddef>

#include "platform/os/os.h"

namespace platform::os {

// Large pages need a privilege that programs do not have; the default pages serve.
void AdviseHugePages(void*, std::size_t) {}

}  // namespace platform::os
