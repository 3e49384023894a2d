// The process's line information: the running executable's line table, read once at start-up,
// and the text it gives a code address in a call trace.
#include <cstdlib>
#include <new>

#include "platform/lineinfo/internal.h"
#include "platform/lineinfo/lineinfo.h"
#include "platform/os/allocator.h"
#include "platform/os/cmdline.h"
#include "platform/os/os.h"

namespace platform {
namespace {

using lineinfo::Bytes;

constinit LineTable* process_table = nullptr;

// The executable's bytes, or an empty buffer; the caller frees it.
Bytes ReadExecutable() {
  os::Handle handle;
  if (os::OpenForReading(Argument(0), handle) != 0) return {};
  std::size_t capacity = 1 << 20, size = 0;
  auto* data = static_cast<std::uint8_t*>(os::Allocator().allocate(capacity));
  for (std::size_t got = 1; data != nullptr && got > 0;) {
    if (size == capacity) {
      auto* grown = static_cast<std::uint8_t*>(os::Allocator().reallocate(data, capacity *= 2));
      if (grown == nullptr) os::Allocator().release(data);
      data = grown;
      if (data == nullptr) break;
    }
    if (os::Read(handle, data + size, capacity - size, got) != 0) got = 0;
    size += got;
  }
  os::Close(handle);
  return Bytes{data, data ? size : 0};
}

}  // namespace

void StartLineInfo(const void* main_address) {
  Bytes image = ReadExecutable();
  void* storage = os::Allocator().allocate(sizeof(LineTable));
  if (storage != nullptr && image.data != nullptr) {
    auto* table = new (storage) LineTable;
    if (table->Load(image.data, image.size, "main",
                    reinterpret_cast<std::uintptr_t>(main_address))) {
      process_table = table;
    } else {
      table->~LineTable();
      os::Allocator().release(storage);
    }
  } else {
    os::Allocator().release(storage);
  }
  os::Allocator().release(const_cast<std::uint8_t*>(image.data));
}

void StopLineInfo() {
  if (process_table == nullptr) return;
  process_table->~LineTable();
  os::Allocator().release(process_table);
  process_table = nullptr;
}

std::size_t DescribeCodeAddress(const void* address, char* out, std::size_t size) {
  CodeLocation location;
  if (process_table == nullptr ||
      !process_table->Find(reinterpret_cast<std::uintptr_t>(address), location))
    return 0;
  char number[16];
  int digits = 0;
  for (std::uint32_t n = location.line; digits == 0 || n != 0; n /= 10)
    number[digits++] = static_cast<char>('0' + n % 10);
  std::size_t length = 0;
  auto put = [&](std::string_view text) {
    for (char c : text)
      if (length + 1 < size) out[length++] = c;
  };
  bool is_main = location.routine == "main";
  for (char c : location.routine) {
    char shown = !is_main && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    put(std::string_view(&shown, 1));
  }
  put(", line ");
  while (digits > 0) put(std::string_view(&number[--digits], 1));
  put(" of ");
  put(location.file);
  return length;
}

}  // namespace platform
