// Fuzz target: the line-information reader on mutated executable images. It must never read
// outside the image or crash, whatever the image holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/lineinfo/lineinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the image's size, so that a read past its end is caught.
  auto* image = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(image, data, size);
  constexpr std::uintptr_t kLoadedAt = 0x100000;
  for (const char* anchor : {"main", "helper"}) {
    platform::LineTable table;
    if (!table.Load(image, size, anchor, kLoadedAt)) continue;
    platform::CodeLocation location;
    for (std::uintptr_t offset : {0, 1, 7, 64, 4096}) table.Find(kLoadedAt + offset, location);
  }
  std::free(image);
  return 0;
}
