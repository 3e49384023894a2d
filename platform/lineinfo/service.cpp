// The process's line information: the running executable's line table, read when a call trace
// first needs a name, and the text it gives a code address in a call trace.
//
// Most runs name no line, so start-up only sets aside what the reading will need: the executable
// stays open, and a room for its bytes and for the table is taken (untouched until it is used),
// beside a stack to read them on. A report made after memory has run out, or from the crash
// handler, still names its lines, as the reading then calls no allocator.
#include <algorithm>
#include <new>

#include "platform/lineinfo/internal.h"
#include "platform/lineinfo/lineinfo.h"
#include "platform/os/allocator.h"
#include "platform/os/cmdline.h"
#include "platform/os/os.h"
#include "platform/os/target.h"

namespace platform {
namespace {

constinit os::Handle executable = os::kNoHandle;
constinit std::size_t image_size = 0;
constinit void* room = nullptr;
constinit std::size_t room_size = 0;
constinit std::uintptr_t main_routine = 0;
constinit bool read_tried = false;
constinit LineTable* process_table = nullptr;

// The room for an image of `size` bytes: the bytes themselves, and what the reading takes
// besides (the symbols of the whole image with the vectors' growth, and the table).
std::size_t RoomFor(std::size_t size) {
  return size + std::max(size, std::size_t{1} << 20);
}

// Reads the executable's bytes into the room; null when that fails.
const std::uint8_t* ReadImage() {
  auto* data = static_cast<std::uint8_t*>(lineinfo::Allocate(image_size));
  for (std::size_t size = 0; data != nullptr && size < image_size;) {
    std::size_t got = 0;
    if (os::Read(executable, data + size, image_size - size, got) != 0 || got == 0) return nullptr;
    size += got;
  }
  return data;
}

// Reads the table into the room; null when the image has none.
LineTable* ReadTable() {
  LineTable* table = nullptr;
  lineinfo::UseRoom(room, room_size);
  const std::uint8_t* image = ReadImage();
  void* storage = lineinfo::Allocate(sizeof(LineTable));
  if (image != nullptr && storage != nullptr) {
    table = new (storage) LineTable;
    if (!table->Load(image, image_size, "main", main_routine)) table = nullptr;
  }
  lineinfo::UseRoom(nullptr, 0);
  os::Close(executable);
  executable = os::kNoHandle;
  return table;
}

// Calls `routine` on a stack of its own and comes back with its result. The stack costs nothing
// until it is used; when the first name is asked for after a stack overflow, the thread's own
// stack has next to no room left (under wine the crash handler gets a few kilobytes of it). Only
// the 32-bit builds name lines, so only they switch; `routine` keeps the registers a routine
// keeps, and the asm clobbers the rest. What the routine changes reaches the caller through its
// result alone, as the compiler does not see the call.
[[gnu::noinline]] LineTable* CallOnReadingStack(LineTable* (*routine)()) {
#if VANTREL_I386
  alignas(16) static char reading_stack[128 << 10];
  LineTable* result;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "movl %2, %%esp\n\t"
      "calll *%1\n\t"
      "movl %%esi, %%esp"
      : "=a"(result)
      : "r"(routine), "r"(reading_stack + sizeof reading_stack)
      : "esi", "ecx", "edx", "memory", "cc");
  return result;
#else
  return routine();
#endif
}

// The table, read from the room at the first call.
const LineTable* ProcessTable() {
  if (read_tried) return process_table;
  read_tried = true;
  if (room != nullptr) process_table = CallOnReadingStack(ReadTable);
  return process_table;
}

}  // namespace

void StartLineInfo(const void* main_address) {
  main_routine = reinterpret_cast<std::uintptr_t>(main_address);
  if (os::OpenForReading(os::Argument(0), executable) != 0) {
    executable = os::kNoHandle;
    return;
  }
  std::int64_t size = os::FileSize(executable);
  // An image the room's size could not be counted for is not read.
  if (size > 0 && static_cast<std::uint64_t>(size) < SIZE_MAX / 4) {
    image_size = static_cast<std::size_t>(size);
    room_size = RoomFor(image_size);
    room = os::Allocator().allocate(room_size);
  }
  if (room == nullptr) {  // nothing to read into: the tables are never read
    os::Close(executable);
    executable = os::kNoHandle;
  }
}

void StopLineInfo() {
  if (process_table != nullptr) {
    lineinfo::UseRoom(room, room_size);  // its arrays are released where they were taken
    process_table->~LineTable();
    lineinfo::UseRoom(nullptr, 0);
    process_table = nullptr;
  }
  if (executable != os::kNoHandle) os::Close(executable);
  executable = os::kNoHandle;
  os::Allocator().release(room);
  room = nullptr;
}

std::size_t DescribeCodeAddress(const void* address, char* out, std::size_t size) {
  CodeLocation location;
  const LineTable* table = ProcessTable();
  if (table == nullptr || !table->Find(reinterpret_cast<std::uintptr_t>(address), location))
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
