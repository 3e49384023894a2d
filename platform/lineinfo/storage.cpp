// Raw storage of the line-information service: the C allocator, or a room set aside in advance.
#include <cstddef>

#include "platform/lineinfo/internal.h"
#include "platform/os/allocator.h"

namespace platform::lineinfo {
namespace {

// The room in use, if any: [next, end) is free; `last` is the newest block taken from it.
constinit char* next = nullptr;
constinit char* end = nullptr;
constinit char* last = nullptr;
constinit bool in_room = false;

constexpr std::size_t kAlignment = alignof(std::max_align_t);

}  // namespace

void* Allocate(std::size_t size) {
  if (!in_room) return os::Allocator().allocate(size);
  std::size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
  if (rounded < size || rounded > static_cast<std::size_t>(end - next)) return nullptr;
  last = next;
  next += rounded;
  return last;
}

void Release(void* block) {
  if (!in_room) return os::Allocator().release(block);
  if (block != nullptr && block == last) next = last;
  last = nullptr;
}

void UseRoom(void* room, std::size_t size) {
  in_room = room != nullptr;
  next = static_cast<char*>(room);
  end = next + (in_room ? size : 0);
  last = nullptr;
}

}  // namespace platform::lineinfo
