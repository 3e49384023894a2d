// Error objects and the capture of their call traces.
#include "platform/errors/errors.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/errors/calltrace.h"
#include "platform/os/allocator.h"

namespace platform {
namespace {

using Record = Exception::Record;

constexpr const char* kOutOfMemoryClass = "EOutOfMemory";
constexpr std::string_view kOutOfMemoryMessage = "Out of memory";

// Room for what raising the out-of-memory error still needs of the C allocator (the language
// run-time's copy of the error, a record when none was ready): kept from start-up on, given back
// when the error is raised.
constexpr std::size_t kMemoryReserve = std::size_t{64} << 10;
void* memory_reserve = nullptr;

// The out-of-memory error's record, made at start-up and handed to the first such error.
Record* ready_record = nullptr;

// The error of last resort, when not even a record could be had: no address, no trace, and no
// block for the heap report to list. Its one holder, never gone, keeps it from being released.
Record last_resort{1, kOutOfMemoryClass, kOutOfMemoryMessage.data(), kOutOfMemoryMessage.size(), {},
                   0};

// A copy of `message` in `storage`, of at least its length and one byte more, NUL-terminated.
char* CopyMessage(std::string_view message, char* storage) {
  std::memcpy(storage, message.data(), message.size());
  storage[message.size()] = '\0';
  return storage;
}

// A record for an error, holding a copy of its message: the record first, then the message, so
// that the report, newest first, lists the message before the record. Memory that runs out raises
// the out-of-memory error; what was made before is released.
Record* NewRecord(const char* class_name, std::string_view message) {
  std::unique_ptr<Record> record(new Record{1, class_name, nullptr, message.size(), {}, 0});
  record->message = CopyMessage(message, new char[message.size() + 1]);
  return record.release();
}

// A record for the out-of-memory error with its message, or null; allocates through the tracer
// without raising.
Record* NewOutOfMemoryRecord() noexcept {
  void* storage = ::operator new(sizeof(Record), std::nothrow);
  if (storage == nullptr) return nullptr;
  char* message = new (std::nothrow) char[kOutOfMemoryMessage.size() + 1];
  if (message == nullptr) {
    ::operator delete(storage);
    return nullptr;
  }
  return new (storage) Record{1,
                              kOutOfMemoryClass,
                              CopyMessage(kOutOfMemoryMessage, message),
                              kOutOfMemoryMessage.size(),
                              {},
                              0};
}

void DeleteRecord(Record* record) {
  delete[] record->message;
  delete record;
}

void GiveBackMemoryReserve() {
  os::Allocator().release(memory_reserve);
  memory_reserve = nullptr;
}

// Sets the reserve aside again where it was given back, when memory allows: once an
// out-of-memory error has been handled, the next shortage finds its cushion.
void TakeMemoryReserve() {
  if (memory_reserve == nullptr) memory_reserve = os::Allocator().allocate(kMemoryReserve);
}

// A record no error holds any more: an out-of-memory error's is kept ready for the next one, when
// none is, as the record made at start-up was.
void ReleaseRecord(Record* record) {
  if (record->class_name == kOutOfMemoryClass) {
    TakeMemoryReserve();
    if (ready_record == nullptr) {
      record->holders = 1;
      ready_record = record;
      return;
    }
  }
  DeleteRecord(record);
}

// Lets go of one hold on `record`. The error of last resort is never released: its one holder
// left means that it has been handled.
void LetGo(Record* record) {
  if (--record->holders == 0)
    ReleaseRecord(record);
  else if (record == &last_resort && record->holders == 1)
    TakeMemoryReserve();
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

// Memory that runs out while the record or its message is made raises the out-of-memory error
// in this one's place (NewRecord).
Exception::Exception(const char* class_name, std::string_view message, void* raise_address)
    : record_(NewRecord(class_name, message)) {
  record_->trace_depth = CaptureErrorTrace(record_->trace, kErrorTraceDepth, raise_address);
}

Exception::Exception(const Exception& other) noexcept : record_(other.record_) {
  ++record_->holders;
}

Exception& Exception::operator=(const Exception& other) noexcept {
  ++other.record_->holders;  // first: `other` may be this very error
  LetGo(record_);
  record_ = other.record_;
  return *this;
}

Exception::~Exception() {
  LetGo(record_);
}

EInOutError::EInOutError(int code, void* raise_address)
    : Exception("EInOutError", IoCodeMessage(code), raise_address), code_(code) {}

void PrepareOutOfMemoryError() {
  if (ready_record == nullptr) ready_record = NewOutOfMemoryRecord();
  if (memory_reserve == nullptr) memory_reserve = os::Allocator().allocate(kMemoryReserve);
}

void ReleaseOutOfMemoryError() {
  if (ready_record != nullptr) DeleteRecord(ready_record);
  ready_record = nullptr;
  GiveBackMemoryReserve();
}

// Runs once the language run-time has found room for its copy of the error: only then is the
// record taken from where it is kept, so that a run ended for want of that room releases it at
// shut-down like a record never raised.
EOutOfMemory::EOutOfMemory(Record* record) noexcept : Exception(record) {
  if (record == ready_record)
    ready_record = nullptr;
  else
    ++last_resort.holders;
}

void RaiseOutOfMemory(void* raise_address) {
  if (raise_address == nullptr) raise_address = __builtin_return_address(0);
  GiveBackMemoryReserve();
  if (ready_record == nullptr) ready_record = NewOutOfMemoryRecord();
  if (ready_record == nullptr) throw EOutOfMemory(&last_resort);
  ready_record->trace_depth =
      CaptureErrorTrace(ready_record->trace, kErrorTraceDepth, raise_address);
  throw EOutOfMemory(ready_record);
}

}  // namespace platform
