// The heap tracer: counts every block of heap memory with the call trace of its allocation, checks
// blocks for damage, and writes a final report that can set the exit status. It replaces every
// form of the global operator new and delete, so it counts from the very first allocation on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/os/os.h"

namespace platform {

// The tracer's settings, each read when it matters.
// Shows the content of a damaged block after its report.
extern bool printfaultyblock;
// Shows the content of each unreleased block in the final report.
extern bool printleakedblock;
// A release checks only the released block; off, it first checks every live block and ends the
// run with run-time error 204 when any of them is damaged, the links disagree or the list does not
// hold the block.
extern bool quicktrace;
// At the end of the final report, exit status 203 when allocations and releases differ.
extern bool HaltOnNotReleased;

// Frames recorded with each block.
inline constexpr int kBlockTraceDepth = 8;

// Bookkeeping placed in front of every block. The user's bytes follow it, then a guard value.
struct HeapBlockFields {
  struct HeapBlockHeader* older;
  struct HeapBlockHeader* newer;
  void* raw;  // what the C allocator returned
  std::size_t size;
  void* trace[kBlockTraceDepth];
  std::uint32_t trace_depth;
  // A check value over the links, `raw` and `size`: where it holds, they are as the tracer left
  // them, so a damaged block can still be taken out of the list or passed over safely.
  std::uint32_t bookkeeping;
};

inline constexpr std::size_t kBlockAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// The check value comes last, right before the user's bytes, where a write before a block's
// start lands first.
struct alignas(kBlockAlignment) HeapBlockHeader : HeapBlockFields {
  char padding[kBlockAlignment - (sizeof(HeapBlockFields) + 4) % kBlockAlignment];
  std::uint32_t signature;
};
static_assert(sizeof(HeapBlockFields) + sizeof(HeapBlockHeader::padding) + 4 ==
              sizeof(HeapBlockHeader));

// One tracer: the program has one for the whole process (below); tests make their own.
class HeapTracer {
 public:
  constexpr HeapTracer() = default;

  // Null when the C allocator has no memory left, or when the block with its bookkeeping would
  // be larger than the largest object (PTRDIFF_MAX bytes). `caller` is the return address of the
  // allocating call: the recorded trace starts there.
  void* Allocate(std::size_t size, std::size_t alignment, void* caller);
  void Release(void* block);

  // Directs the report into the named file (appending, or creating it), writing the command line
  // as its first line; falls back to standard error with a notice when the file cannot be opened,
  // and then writes no command line. A write or the close of the file that fails later sends the
  // rest of the output to standard error, after a notice of its own. Names are cut to 255 bytes.
  void SetOutput(std::string_view name);
  // Applies start-up options: blank-separated words, unknown ones ignored. "disabled" stops the
  // tracer for good: it counts, checks and writes nothing, opens no file and leaves the exit
  // status alone. "log=NAME" directs the output to NAME as SetOutput does (the last such word
  // counts; "disabled" overrides it).
  void ApplyOptions(std::string_view options);
  bool Disabled() const { return disabled_; }
  // Writes the final report and closes the output; returns the exit status it leaves.
  int WriteFinalReport(int exit_status);
  // Writes a notice with the exit status instead of the report, for a run ended by a run-time
  // error, and closes the output.
  void WriteNoReport(int exit_status);

  std::size_t LiveBlocks() const { return allocations_ - releases_; }

 private:
  // Sums over the whole run, which in a 32-bit build can pass what a size_t holds.
  struct Totals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t rounded_bytes = 0;
    constexpr void Add(std::size_t size) {
      ++count;
      bytes += size;
      rounded_bytes += (std::uint64_t{size} + 7) & ~std::uint64_t{7};
    }
  };

  // What a check of one block found.
  struct Inspection {
    bool trusted = false;                   // its bookkeeping holds: its links and size can be used
    bool intact = false;                    // trusted, and its signature and guard hold too
    std::uint32_t found = 0, expected = 0;  // the first check value that does not hold
  };
  Inspection Inspect(const HeapBlockHeader* header) const;
  // The check a release makes with quicktrace off: every live block intact, the links agreeing
  // and as many blocks as the counts say, `released` among them.
  bool ListIsSoundAndHolds(const HeapBlockHeader* released) const;
  void Unlink(HeapBlockHeader* header);
  void CountRelease(const HeapBlockHeader* header);
  // A release while disabled: no report.
  void ReleaseQuietly(HeapBlockHeader* header);
  // Reports a damaged block with the call trace of where the damage was found.
  void ReportDamagedBlock(const HeapBlockHeader* header, const Inspection& check);
  void ReportBlockContent(const void* data, std::size_t size);
  void ReportLeakedBlock(const HeapBlockHeader* header);
  // Lists the blocks not released, newest first; false when the list itself turned out broken,
  // which ends the listing.
  bool ReportUnreleasedBlocks();
  bool ReportBrokenList();
  void ReportSummary();
  std::size_t Overhead(const HeapBlockHeader* header) const;

  // Output goes straight to the OS handle through a small static buffer: the tracer never
  // allocates, and it still works at the very end of the run.
  void Put(std::string_view text);
  void PutNumber(long long value);
  void PutLineEnd();
  void PutAddress(const void* address);
  void PutTrace(void* const* trace, int depth);
  void FlushOutput();
  void CloseOutput();
  // Writes "[heaptrc] Unable to <failure> "<name>", writing output to stderr instead." straight to
  // standard error, ahead of anything still buffered.
  void WriteFallbackNotice(std::string_view failure);

  HeapBlockHeader* newest_ = nullptr;
  std::size_t allocations_ = 0;
  std::size_t releases_ = 0;
  Totals allocated_;
  Totals freed_;
  std::size_t held_bytes_ = 0;  // obtained from the C allocator and not yet given back
  std::size_t peak_held_bytes_ = 0;
  bool damage_found_ = false;
  bool disabled_ = false;
  // The report file while one is open; without one, the output goes to standard error.
  os::Handle report_file_ = os::kNoHandle;
  bool HasReportFile() const { return report_file_ != os::kNoHandle; }
  char output_name_[255] = {};  // for the notices
  std::size_t output_name_size_ = 0;
  char buffer_[2048] = {};
  std::size_t buffered_ = 0;
};

// The process's tracer, behind operator new and delete.
HeapTracer& GlobalHeapTracer();

// Directs the process tracer's report; the name is cut to 255 characters.
void SetHeapTraceOutput(std::string_view name);

// What ends the run when a release finds the heap damaged beyond use (quicktrace off), with code
// 204 and the releasing call's address: the run layer, above this one, sets its run-time error
// at start-up. Where nothing is set, the process ends with status 204.
void SetHeapDamageEnd(void (*end)(int code, void* address));

// Applies the options in the environment variable HEAPTRC to the process tracer, once at
// start-up before the program's main routine (after the command line is recorded, which
// "log=" writes).
void StartHeapTracer();

}  // namespace platform
