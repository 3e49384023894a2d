// Error objects: every failure the platform reports travels as one of these kinds.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace platform {

// Largest call trace an error keeps: the raising address and up to 16 callers.
inline constexpr int kErrorTraceDepth = 17;

// The general error kind: a message, the kind's name, the address that raised it and the call
// trace from there. The details live in one heap record that the copies of an error share, so
// copying an error (which the language does while throwing) never allocates or fails.
class Exception : public std::exception {
 public:
  // Captures the raising address (where the constructor is called from) and the call trace.
  [[gnu::noinline]] explicit Exception(std::string_view message);
  Exception(const Exception& other) noexcept;
  Exception& operator=(const Exception& other) noexcept;
  ~Exception() override;

  const char* what() const noexcept override { return record_->message; }
  std::string_view Message() const { return {record_->message, record_->message_length}; }
  const char* ClassName() const { return record_->class_name; }
  void* RaiseAddress() const { return record_->trace[0]; }
  // The raising address first, then each caller.
  void* const* Trace() const { return record_->trace; }
  int TraceDepth() const { return record_->trace_depth; }

  // The details the copies of an error share; only errors.cpp makes them.
  struct Record {
    int holders;  // the error objects that share it; the last one releases it
    const char* class_name;
    // NUL-terminated, in a block of its own, as the text an error carries: the heap report lists
    // an error that is never released as its record and its message, whatever the message's size.
    const char* message;
    std::size_t message_length;
    void* trace[kErrorTraceDepth];
    int trace_depth;
  };

 protected:
  Exception(const char* class_name, std::string_view message, void* raise_address);
  // Takes over a record made in advance (the out-of-memory error's).
  explicit Exception(Record* record) noexcept : record_(record) {}

 private:
  Record* record_;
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

// Raises EOutOfMemory at `raise_address`, or where it is called from when that is null, with the
// record made ready for it (at start-up, or the record of an earlier such error that is gone), or
// else one made now; when not even that can be had, with the static record of last resort, which
// has no address or trace. The reserve is given back first, so that the language run-time's own
// copy of the error and the report find memory even when none is left. Allocates nothing that can
// fail; should the language run-time find no room for its copy of the error, it ends the run
// through std::terminate with the record still kept here.
[[noreturn, gnu::noinline, gnu::cold]] void RaiseOutOfMemory(void* raise_address = nullptr);

// Memory ran out, or a size computed from input is more than a text or a block can hold. Derives
// from Exception alone: with std::bad_alloc as a second base it would hold std::exception twice,
// and a handler for std::exception would no longer match it at all. Made only by
// RaiseOutOfMemory, which needs no memory for it.
class EOutOfMemory : public Exception {
 private:
  explicit EOutOfMemory(Record* record) noexcept;
  friend void RaiseOutOfMemory(void* raise_address);
};

// Makes the out-of-memory error ready at start-up, so that raising it needs no memory: its record
// and its message (blocks of the heap tracer like every error's), and 64 KiB kept in reserve
// beside it. Allocates nothing that throws: what does not fit is simply not kept.
void PrepareOutOfMemoryError();
// Releases the record made ready and never raised, and the reserve; at shut-down, before the heap
// tracer's final report.
void ReleaseOutOfMemoryError();

}  // namespace platform
