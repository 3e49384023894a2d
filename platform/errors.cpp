// Error objects and the capture of their call traces.
#include "errors.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "calltrace.h"

namespace platform {
namespace {

// Room for the out-of-memory error and its report, which allocate a few hundred bytes: kept from
// start-up on, given back to the C allocator just before the error object is made, and taken
// again afterwards where memory allows.
constexpr std::size_t kMemoryReserve = std::size_t{64} << 10;
void* memory_reserve = std::malloc(kMemoryReserve);

void GiveBackMemoryReserve() {
  std::free(memory_reserve);
  memory_reserve = nullptr;
}

void KeepMemoryReserve() {
  if (memory_reserve == nullptr) memory_reserve = std::malloc(kMemoryReserve);
}

}  // namespace

std::string IoCodeMessage(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "Access denied";
    case 6:
      return "Invalid file handle";
    case 15:
      return "Invalid drive specified";
    case 100:
      return "Read past end of file";
    case 101:
      return "Disk Full";
    case 102:
      return "File not assigned";
    case 103:
      return "File not open";
    case 104:
      return "File not open for input";
    case 105:
      return "File not open for output";
    case 106:
      return "Invalid input";
  }
  char text[48];
  std::snprintf(text, sizeof text, "Unknown Run-Time error : %3.3d", code);
  return text;
}

Exception::Exception(std::string_view message)
    : Exception("Exception", message, __builtin_return_address(0)) {}

Exception::Exception(const char* class_name, std::string_view message, void* raise_address)
    : record_(std::make_shared<Record>()) {
  record_->class_name = class_name;
  record_->message = message;
  record_->trace_depth = CaptureErrorTrace(record_->trace, kErrorTraceDepth, raise_address);
}

EInOutError::EInOutError(int code, void* raise_address)
    : Exception("EInOutError", IoCodeMessage(code), raise_address), code_(code) {}

// The message fits a string's own storage: the error record is the one allocation it needs.
EOutOfMemory::EOutOfMemory(void* raise_address)
    : Exception("EOutOfMemory", "Out of memory", raise_address) {}

void RaiseOutOfMemory(void* raise_address) {
  // Memory so short that not even the error's own record fits once the reserve is given back:
  // the record's allocation lands here again, and only the language's own error is left.
  static bool raising = false;
  if (raising) throw std::bad_alloc();
  if (raise_address == nullptr) raise_address = __builtin_return_address(0);
  raising = true;
  GiveBackMemoryReserve();
  try {
    EOutOfMemory error(raise_address);
    raising = false;
    KeepMemoryReserve();  // ready for the next time, where memory allows
    throw error;
  } catch (const std::bad_alloc&) {
    raising = false;
    throw;
  }
}

}  // namespace platform
