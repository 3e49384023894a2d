// The heap tracer and the replacement operator new and delete.
#include "platform/heaptrace/heaptrace.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/errors/calltrace.h"
#include "platform/errors/errors.h"
#include "platform/os/allocator.h"
#include "platform/os/cmdline.h"

namespace platform {

bool printfaultyblock = false;
bool printleakedblock = false;
bool quicktrace = true;
bool HaltOnNotReleased = false;

namespace {

constexpr std::uint32_t kSignature = 0xB10C5AFEu;  // in every live block's header
constexpr std::uint32_t kGuard = 0xFEEDFACEu;      // right after every block's last byte
constexpr std::uint32_t kUntraced = 0xD15AB1EDu;   // a block allocated while disabled
constexpr std::size_t kGuardSize = sizeof kGuard;
// Blocks from this size on ask for huge pages: touching a fresh gigabyte in small pages costs
// several times as much as copying it.
constexpr std::size_t kHugeBlock = std::size_t{32} << 20;
// What every C allocator here guarantees: two pointers' width.
constexpr std::size_t kMallocAlignment = 2 * sizeof(void*);

constinit HeapTracer global_tracer;

using HeapDamageEnd = void (*)(int code, void* address);
constinit HeapDamageEnd heap_damage_end = nullptr;

[[noreturn]] void EndForDamagedHeap(void* address) {
  constexpr int kDamagedHeap = 204;
  if (heap_damage_end) heap_damage_end(kDamagedHeap, address);
  os::EndProcess(kDamagedHeap);
}

std::uint32_t StoredGuard(const HeapBlockHeader* header) {
  std::uint32_t guard;
  std::memcpy(&guard, reinterpret_cast<const char*>(header + 1) + header->size, kGuardSize);
  return guard;
}

// The check value over a header's links, address and size: a fold of the fields, each turned by
// its own amount so that equal values in two fields do not cancel out. Overwriting any one field,
// or zeroing the header, changes it. Every step is linear in the fields (xor, rotations, the fold),
// so a change of one link can update the stored value without computing it anew.
std::uint32_t Fold(std::uintptr_t mix) {
  return static_cast<std::uint32_t>(mix ^ static_cast<std::uint64_t>(mix) >> 32);
}

std::uintptr_t OlderTerm(const HeapBlockHeader* older) {
  return reinterpret_cast<std::uintptr_t>(older);
}

std::uintptr_t NewerTerm(const HeapBlockHeader* newer) {
  return std::rotl(reinterpret_cast<std::uintptr_t>(newer), 8);
}

std::uint32_t BookkeepingCheck(const HeapBlockHeader* header) {
  return Fold(static_cast<std::uintptr_t>(0x8F1BBCDCCA62C1D6u) ^ OlderTerm(header->older) ^
              NewerTerm(header->newer) ^
              std::rotl(reinterpret_cast<std::uintptr_t>(header->raw), 16) ^
              std::rotl(std::uintptr_t{header->size}, 24));
}

bool BookkeepingHolds(const HeapBlockHeader* header) {
  return header->bookkeeping == BookkeepingCheck(header);
}

void SealBookkeeping(HeapBlockHeader* header) {
  header->bookkeeping = BookkeepingCheck(header);
}

// A neighbour's link changes. Its stored check value follows the change, so a value that did not
// match before still does not: damage is never sealed in.
void SetOlder(HeapBlockHeader* header, HeapBlockHeader* older) {
  header->bookkeeping ^= Fold(OlderTerm(header->older) ^ OlderTerm(older));
  header->older = older;
}

void SetNewer(HeapBlockHeader* header, HeapBlockHeader* newer) {
  header->bookkeeping ^= Fold(NewerTerm(header->newer) ^ NewerTerm(newer));
  header->newer = newer;
}

}  // namespace

HeapTracer& GlobalHeapTracer() {
  return global_tracer;
}

void SetHeapTraceOutput(std::string_view name) {
  global_tracer.SetOutput(name);
}

void SetHeapDamageEnd(void (*end)(int code, void* address)) {
  heap_damage_end = end;
}

void StartHeapTracer() {
  // Static: nothing may be allocated through the tracer while its options are read.
  static char options[4096];
  if (os::EnvironmentVariable("HEAPTRC", options, sizeof options))
    global_tracer.ApplyOptions(options);
}

void HeapTracer::ApplyOptions(std::string_view options) {
  constexpr std::string_view kBlanks = " \t";
  constexpr std::string_view kLog = "log=";
  bool disable = false;
  bool log = false;
  std::string_view log_name;
  while (!options.empty()) {
    std::size_t start = options.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    options.remove_prefix(start);
    std::string_view word = options.substr(0, options.find_first_of(kBlanks));
    options.remove_prefix(word.size());
    if (word == "disabled") {
      disable = true;
    } else if (word.starts_with(kLog)) {
      log = true;
      log_name = word.substr(kLog.size());
    }
  }
  if (disable) {
    // What the output still holds is dropped: a disabled tracer writes nothing.
    if (HasReportFile()) os::Close(report_file_);
    report_file_ = os::kNoHandle;
    buffered_ = 0;
    disabled_ = true;
  } else if (log) {
    SetOutput(log_name);
  }
}

std::size_t HeapTracer::Overhead(const HeapBlockHeader* header) const {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(header + 1) -
                                  static_cast<const char*>(header->raw)) +
         kGuardSize;
}

void* HeapTracer::Allocate(std::size_t size, std::size_t alignment, void* caller) {
  if (alignment < alignof(HeapBlockHeader)) alignment = alignof(HeapBlockHeader);
  // Room to move the block up to its alignment beyond what the C allocator guarantees.
  std::size_t slack = alignment > kMallocAlignment ? alignment - kMallocAlignment : 0;
  // No object may be larger than PTRDIFF_MAX bytes, or differences of pointers into it overflow;
  // checked before the sum, which therefore cannot wrap.
  constexpr std::size_t kLargestObject = PTRDIFF_MAX;
  constexpr std::size_t kBookkeeping = sizeof(HeapBlockHeader) + kGuardSize;
  if (slack > kLargestObject - kBookkeeping || size > kLargestObject - kBookkeeping - slack)
    return nullptr;
  std::size_t total = kBookkeeping + slack + size;
  void* raw = os::Allocator().allocate(total);
  if (raw == nullptr) return nullptr;
  if (total >= kHugeBlock) os::AdviseHugePages(raw, total);

  auto first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(HeapBlockHeader);
  auto user = (first + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  auto* header = reinterpret_cast<HeapBlockHeader*>(user) - 1;
  header->raw = raw;
  header->size = size;
  header->signature = kSignature;
  std::memcpy(reinterpret_cast<char*>(user) + size, &kGuard, kGuardSize);
  if (disabled_) {
    header->signature = kUntraced;
    return reinterpret_cast<void*>(user);
  }

  // The trace starts at the allocating call; the tracer's own frames come before it.
  void* stack[kBlockTraceDepth + 8];
  int depth = CaptureCallTrace(stack, kBlockTraceDepth + 8);
  int start = 0;
  while (start < depth && stack[start] != caller) ++start;
  if (start == depth) start = 0;
  header->trace_depth = static_cast<std::uint32_t>(std::min(depth - start, kBlockTraceDepth));
  std::memcpy(header->trace, stack + start, header->trace_depth * sizeof(void*));

  header->older = newest_;
  header->newer = nullptr;
  SealBookkeeping(header);
  if (newest_) SetNewer(newest_, header);
  newest_ = header;
  ++allocations_;
  allocated_.Add(size);
  held_bytes_ += Overhead(header) + size;
  peak_held_bytes_ = std::max(peak_held_bytes_, held_bytes_);
  return reinterpret_cast<void*>(user);
}

// Inlined: returned through memory, the small result costs a stalled load on every release.
[[gnu::always_inline]] inline HeapTracer::Inspection HeapTracer::Inspect(
    const HeapBlockHeader* header) const {
  Inspection check;
  check.trusted = BookkeepingHolds(header);
  auto fail = [&check](std::uint32_t found, std::uint32_t expected) {
    check.found = found;
    check.expected = expected;
    return check;
  };
  if (header->signature != kSignature) return fail(header->signature, kSignature);
  if (!check.trusted) return fail(header->bookkeeping, BookkeepingCheck(header));
  std::uint32_t guard = StoredGuard(header);  // found through the size, which is now trusted
  if (guard != kGuard) return fail(guard, kGuard);
  check.intact = true;
  return check;
}

bool HeapTracer::ListIsSoundAndHolds(const HeapBlockHeader* released) const {
  bool holds = false;
  std::size_t budget = LiveBlocks();
  const HeapBlockHeader* newer = nullptr;
  for (const HeapBlockHeader* h = newest_; h != nullptr; newer = h, h = h->older) {
    if (budget == 0 || h->newer != newer || !Inspect(h).intact) return false;
    --budget;
    holds = holds || h == released;
  }
  return holds && budget == 0;
}

void HeapTracer::Unlink(HeapBlockHeader* header) {
  if (header->newer) SetOlder(header->newer, header->older);
  if (header->older) SetNewer(header->older, header->newer);
  if (newest_ == header) newest_ = header->older;
  header->bookkeeping = ~header->bookkeeping;  // out of the list: a second release is damage
}

// The memory of a damaged block that the tracer keeps is abandoned, not held: the heap figures
// follow the counts.
void HeapTracer::CountRelease(const HeapBlockHeader* header) {
  ++releases_;
  freed_.Add(header->size);
  held_bytes_ -= Overhead(header) + header->size;
}

void HeapTracer::ReleaseQuietly(HeapBlockHeader* header) {
  if (header->signature == kSignature) {  // traced before the tracer was disabled
    if (!Inspect(header).intact) return;  // damaged: its memory is kept
    Unlink(header);
    CountRelease(header);
  } else if (header->signature != kUntraced) {
    return;  // not a block of ours: its memory is kept
  }
  header->signature = 0;
  os::Allocator().release(header->raw);
}

void HeapTracer::Release(void* block) {
  if (block == nullptr) return;
  auto* header = static_cast<HeapBlockHeader*>(block) - 1;
  if (disabled_) return ReleaseQuietly(header);
  if (!quicktrace && !ListIsSoundAndHolds(header)) EndForDamagedHeap(__builtin_return_address(0));
  Inspection check = Inspect(header);
  if (!check.intact) {
    ReportDamagedBlock(header, check);
    FlushOutput();
    // Counted once either way: a block whose bookkeeping holds leaves the list as released; one
    // whose bookkeeping does not stays in it, unreleased, and the final report lists it.
    if (!check.trusted) return;
  }
  Unlink(header);
  CountRelease(header);
  header->signature = 0;  // a second release of the same block is found as damage
  // A damaged block's memory is kept: the damage may reach into the C allocator's bookkeeping.
  if (check.intact) os::Allocator().release(header->raw);
}

// The walk of the final listing, which inspects each block as a release does (report.cpp
// writes the lines).
bool HeapTracer::ReportUnreleasedBlocks() {
  std::size_t budget = LiveBlocks();
  const HeapBlockHeader* newer = nullptr;
  for (const HeapBlockHeader* h = newest_; h != nullptr; newer = h, h = h->older) {
    if (budget == 0 || h->newer != newer) return ReportBrokenList();
    --budget;
    Inspection check = Inspect(h);
    if (check.intact) {
      ReportLeakedBlock(h);
    } else {
      ReportDamagedBlock(h, check);
      if (!check.trusted) return ReportBrokenList();  // its link to the next one leads anywhere
    }
  }
  return true;
}

}  // namespace platform

// --- Every form of the global operator new and delete ------------------------------------------

namespace {

using platform::global_tracer;

[[gnu::always_inline]] inline void* NewOrThrow(std::size_t size, std::size_t alignment,
                                               void* caller) {
  for (;;) {
    if (void* block = global_tracer.Allocate(size, alignment, caller)) return block;
    std::new_handler handler = std::get_new_handler();
    // The platform's own error, so that the program's handlers see memory running out like
    // every other failure, with its address and trace.
    if (handler == nullptr) platform::RaiseOutOfMemory(caller);
    handler();
  }
}

// Failure answers null without making an error object: nothing of the reserve is spent.
[[gnu::always_inline]] inline void* NewOrNull(std::size_t size, std::size_t alignment,
                                              void* caller) noexcept {
  for (;;) {
    if (void* block = global_tracer.Allocate(size, alignment, caller)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (...) {
      return nullptr;
    }
  }
}

constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

#define CALLER __builtin_return_address(0)
void* operator new(std::size_t size) {
  return NewOrThrow(size, kDefault, CALLER);
}
void* operator new[](std::size_t size) {
  return NewOrThrow(size, kDefault, CALLER);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NewOrNull(size, kDefault, CALLER);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NewOrNull(size, kDefault, CALLER);
}
void* operator new(std::size_t size, std::align_val_t al) {
  return NewOrThrow(size, static_cast<std::size_t>(al), CALLER);
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return NewOrThrow(size, static_cast<std::size_t>(al), CALLER);
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return NewOrNull(size, static_cast<std::size_t>(al), CALLER);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return NewOrNull(size, static_cast<std::size_t>(al), CALLER);
}
#undef CALLER

void operator delete(void* block) noexcept {
  global_tracer.Release(block);
}
void operator delete[](void* block) noexcept {
  global_tracer.Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  global_tracer.Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  global_tracer.Release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  global_tracer.Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  global_tracer.Release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  global_tracer.Release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  global_tracer.Release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  global_tracer.Release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  global_tracer.Release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  global_tracer.Release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  global_tracer.Release(block);
}
