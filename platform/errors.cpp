// Error objects and the capture of their call traces.
#include "errors.h"

#include <new>

#include "calltrace.h"
#include "heaptrace.h"
#include "iocodes.h"

namespace platform {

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
