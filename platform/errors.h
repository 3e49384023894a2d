// Error objects: every failure the platform reports travels as one of these kinds.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Largest call trace an error keeps: the raising address and up to 16 callers.
inline constexpr int kErrorTraceDepth = 17;

// The general error kind: a message, the kind's name, the address that raised it and the call
// trace from there. The details live in one shared heap record, so copying an error (which the
// language does while throwing) never allocates or fails.
class Exception : public std::exception {
 public:
  // Captures the raising address (where the constructor is called from) and the call trace.
  [[gnu::noinline]] explicit Exception(std::string_view message);

  const char* what() const noexcept override { return record_->message.c_str(); }
  const std::string& Message() const { return record_->message; }
  const char* ClassName() const { return record_->class_name; }
  void* RaiseAddress() const { return record_->trace[0]; }
  // The raising address first, then each caller.
  void* const* Trace() const { return record_->trace; }
  int TraceDepth() const { return record_->trace_depth; }

 protected:
  Exception(const char* class_name, std::string_view message, void* raise_address);

 private:
  struct Record {
    const char* class_name;
    std::string message;
    void* trace[kErrorTraceDepth];
    int trace_depth;
  };
  std::shared_ptr<Record> record_;
};

// The message of an input/output code, e.g. "File not open" for 103, "Unknown Run-Time error :
// 042" for 42.
std::string IoCodeMessage(int code);

// An input/output failure: carries the numeric input/output code and its message.
class EInOutError : public Exception {
 public:
  EInOutError(int code, void* raise_address);
  int Code() const { return code_; }

 private:
  int code_;
};

// Memory ran out, or a size computed from input is more than a text or a block can hold. Derives
// from Exception alone: with std::bad_alloc as a second base it would hold std::exception twice,
// and a handler for std::exception would no longer match it at all.
class EOutOfMemory : public Exception {
 public:
  explicit EOutOfMemory(void* raise_address);
};

// Raises EOutOfMemory at `raise_address`, or where it is called from when that is null. The
// memory kept in reserve for it is given back first, so that the error object, allocated through
// the tracer like every other, finds room even when memory has run out.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseOutOfMemory(void* raise_address = nullptr);

}  // namespace platform
