// The heap tracer's output: the report file with its fallback to standard error, and the reports
// (damaged blocks, the final report with its list of unreleased blocks, the notice of a run ended
// by a run-time error). Output goes straight to the system through a small static buffer, so the
// tracer never allocates.
#include <algorithm>
#include <cstring>

#include "platform/errors/calltrace.h"
#include "platform/heaptrace/heaptrace.h"
#include "platform/os/buffered_write.h"
#include "platform/os/cmdline.h"

namespace platform {
namespace {

// The most bytes of a block's content a report shows.
constexpr std::size_t kShownContent = 128;
// The C allocator reports no heap figures of its own; 32-bit builds keep figures of their own:
// the most memory ever held counts as the heap, what is not held now as its free part.
constexpr bool kOwnHeapFigures = sizeof(void*) == 4;

}  // namespace

// What a failed write leaves in the buffer goes to standard error after the notice, so that
// nothing is lost; it is all written there again, since the failed write does not say how much of
// it reached the file.
void HeapTracer::FlushOutput() {
  if (buffered_ == 0) return;
  if (HasReportFile() && os::WriteAll(report_file_, buffer_, buffered_) != 0) {
    os::Close(report_file_);  // its result adds nothing to the failure at hand
    report_file_ = os::kNoHandle;
    WriteFallbackNotice("write");
  }
  if (!HasReportFile()) os::WriteAll(os::StandardError(), buffer_, buffered_);
  buffered_ = 0;
}

void HeapTracer::WriteFallbackNotice(std::string_view failure) {
  char notice[128 + sizeof output_name_];
  std::size_t length = FormatJoined(
      notice, sizeof notice,
      {"[heaptrc] Unable to ", failure, " \"", std::string_view(output_name_, output_name_size_),
       "\", writing output to stderr instead.\r\n"});
  os::WriteAll(os::StandardError(), notice, length);
}

void HeapTracer::Put(std::string_view text) {
  os::BufferedWrite(buffer_, buffered_, text, [this] { FlushOutput(); });
}

void HeapTracer::PutNumber(long long value) {
  char digits[24];
  Put(std::string_view(digits, FormatDecimal(digits, value)));
}

void HeapTracer::PutLineEnd() {
  Put("\r\n");
}

void HeapTracer::SetOutput(std::string_view name) {
  if (disabled_) return;
  CloseOutput();
  name = name.substr(0, sizeof output_name_);
  std::memcpy(output_name_, name.data(), name.size());
  output_name_size_ = name.size();
  os::Handle handle;
  if (os::OpenForAppending(name, handle) != 0) {
    WriteFallbackNotice("open");  // and no command line: the final report follows it
    return;
  }
  report_file_ = handle;
  for (int i = 0; i < os::ArgumentCount(); ++i) {
    Put(os::Argument(i));
    Put(" ");
  }
  PutLineEnd();
  FlushOutput();
}

void HeapTracer::PutAddress(const void* address) {
  char hex[2 * sizeof(void*)];
  Put(std::string_view(hex,
                       FormatHex(hex, reinterpret_cast<std::uintptr_t>(address), kAddressDigits)));
}

void HeapTracer::PutTrace(void* const* trace, int depth) {
  char line[kCallTraceLineSize];
  for (int i = 0; i < depth; ++i) {
    Put(std::string_view(line, FormatCallTraceLine(line, trace[i])));
    PutLineEnd();
  }
}

void HeapTracer::ReportBlockContent(const void* data, std::size_t size) {
  auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t shown = std::min(size, kShownContent);
  std::string_view more = size > shown ? ".." : "";
  char text[2 * kShownContent];
  Put("Block content: ");
  for (std::size_t i = 0; i < shown; ++i) FormatHex(text + 2 * i, bytes[i], 2);
  Put(std::string_view(text, 2 * shown));
  Put(more);
  PutLineEnd();
  for (std::size_t i = 0; i < shown; ++i)
    text[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
  Put("               ");
  Put(std::string_view(text, shown));
  Put(more);
  PutLineEnd();
}

void HeapTracer::ReportDamagedBlock(const HeapBlockHeader* header, const Inspection& check) {
  damage_found_ = true;
  char hex[8];
  Put("Marked memory at $");
  PutAddress(header + 1);
  Put(" invalid");
  PutLineEnd();
  Put("Wrong signature $");
  Put(std::string_view(hex, FormatHex(hex, check.found, 8)));
  Put(" instead of ");
  Put(std::string_view(hex, FormatHex(hex, check.expected, 8)));
  PutLineEnd();
  // The size of a block whose bookkeeping does not hold is no measure of anything.
  if (printfaultyblock && check.trusted) ReportBlockContent(header + 1, header->size);
  void* trace[kBlockTraceDepth];  // where the damage was found
  PutTrace(trace, CaptureCallTrace(trace, kBlockTraceDepth));
}

void HeapTracer::ReportLeakedBlock(const HeapBlockHeader* header) {
  Put("Call trace for block $");
  PutAddress(header + 1);
  Put(" size ");
  PutNumber(static_cast<long long>(header->size));
  PutLineEnd();
  if (printleakedblock) ReportBlockContent(header + 1, header->size);
  // The depth lies outside the bookkeeping check: a stray write must not make the trace run on.
  PutTrace(header->trace,
           static_cast<int>(std::min(header->trace_depth, std::uint32_t{kBlockTraceDepth})));
}

void HeapTracer::ReportSummary() {
  auto put_totals = [this](const Totals& totals, std::string_view label) {
    PutNumber(static_cast<long long>(totals.count));
    Put(label);
    PutNumber(static_cast<long long>(totals.bytes));
    Put("/");
    PutNumber(static_cast<long long>(totals.rounded_bytes));
    PutLineEnd();
  };
  Put("Heap dump by heaptrc unit");
  PutLineEnd();
  put_totals(allocated_, " memory blocks allocated : ");
  put_totals(freed_, " memory blocks freed     : ");
  PutNumber(static_cast<long long>(LiveBlocks()));
  Put(" unfreed memory blocks : ");
  PutNumber(static_cast<long long>(allocated_.bytes - freed_.bytes));
  PutLineEnd();

  long long heap_size = kOwnHeapFigures ? static_cast<long long>(peak_held_bytes_) : 0;
  long long free_heap = kOwnHeapFigures ? heap_size - static_cast<long long>(held_bytes_) : 0;
  long long predicted_free = heap_size - static_cast<long long>(held_bytes_);
  Put("True heap size : ");
  PutNumber(heap_size);
  PutLineEnd();
  Put("True free heap : ");
  PutNumber(free_heap);
  PutLineEnd();
  if (free_heap != predicted_free) {
    Put("Should be : ");
    PutNumber(predicted_free);
    PutLineEnd();
  }
}

int HeapTracer::WriteFinalReport(int exit_status) {
  if (disabled_) return exit_status;
  ReportSummary();
  bool list_ok = ReportUnreleasedBlocks();
  if (list_ok && HaltOnNotReleased && allocations_ != releases_) exit_status = 203;
  if (damage_found_ && exit_status == 0) exit_status = 203;
  CloseOutput();
  return exit_status;
}

bool HeapTracer::ReportBrokenList() {
  Put("Error in heap memory list");
  PutLineEnd();
  Put("More memory blocks than expected");
  PutLineEnd();
  return false;
}

void HeapTracer::WriteNoReport(int exit_status) {
  if (disabled_) return;
  Put("No heap dump by heaptrc unit");
  PutLineEnd();
  Put("Exitcode = ");
  PutNumber(exit_status);
  PutLineEnd();
  CloseOutput();
}

void HeapTracer::CloseOutput() {
  FlushOutput();
  if (!HasReportFile()) return;
  bool closed = os::Close(report_file_) == 0;
  report_file_ = os::kNoHandle;
  if (!closed) WriteFallbackNotice("write");  // what it still held may not have reached the file
}

}  // namespace platform
