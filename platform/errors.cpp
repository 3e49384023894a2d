// Error objects and the capture of their call traces.
#include "errors.h"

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
  if (raise_address == nullptr) raise_address = __builtin_return_address(0);
  GiveBackMemoryReserve();
  EOutOfMemory error(raise_address);
  KeepMemoryReserve();  // ready for the next time, where memory allows
  throw error;
}

}  // namespace platform
