// The C allocator beneath the heap tracer and beneath the platform's own raw storage (the line
// information, the out-of-memory reserve, the Windows command line), reached through one table
// so that tests can make any allocation fail, as syscalls.h does for the system calls.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace platform::os {

struct AllocatorCalls {
  void* (*allocate)(std::size_t size);                 // null when no memory is left
  void* (*reallocate)(void* block, std::size_t size);  // null, the block unchanged, likewise
  void (*release)(void* block);
};

// The table in use; its defaults are the C library's. Constant-initialised, so that it serves
// from the first allocation of the process on.
inline AllocatorCalls& Allocator() {
  static constinit AllocatorCalls calls{
      [](std::size_t size) { return std::malloc(size); },
      [](void* block, std::size_t size) { return std::realloc(block, size); },
      [](void* block) { std::free(block); }};
  return calls;
}

}  // namespace platform::os
