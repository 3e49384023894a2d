// Error objects and the capture of their call traces.
#include "errors.h"

#include <algorithm>

#include "iocodes.h"
#include "os.h"

namespace platform {
namespace {

const void* outermost_traced_frame = nullptr;

}  // namespace

void SetOutermostTracedFrame(const void* frame) { outermost_traced_frame = frame; }

Exception::Exception(std::string_view message)
    : Exception("Exception", message, __builtin_return_address(0)) {}

Exception::Exception(const char* class_name, std::string_view message, void* raise_address)
    : record_(std::make_shared<Record>()) {
  record_->class_name = class_name;
  record_->message = message;
  // Keep the trace from the raising address on; the platform's own frames come before it.
  void* stack[kErrorTraceDepth + 16];
  int depth = os::CaptureStack(stack, kErrorTraceDepth + 16, outermost_traced_frame);
  int first = 0;
  while (first < depth && stack[first] != raise_address) ++first;
  if (first == depth) {  // not found (no unwind information): trace the raising address alone
    stack[0] = raise_address;
    first = 0;
    depth = 1;
  }
  int kept = std::min(depth - first, kErrorTraceDepth);
  std::copy(stack + first, stack + first + kept, record_->trace);
  record_->trace_depth = kept;
}

EInOutError::EInOutError(int code, void* raise_address)
    : Exception("EInOutError", IoCodeMessage(code), raise_address), code_(code) {}

}  // namespace platform
