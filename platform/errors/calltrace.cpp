// Text form of call-trace lines.
#include "platform/errors/calltrace.h"

#include <cstdint>
#include <iterator>

#include "platform/lineinfo/lineinfo.h"
#include "platform/os/os.h"

namespace platform {
namespace {

const void* outermost_traced_frame = nullptr;

}  // namespace

void SetOutermostTracedFrame(const void* frame) {
  outermost_traced_frame = frame;
}

namespace {

// The return addresses of the frame chain from `start_frame` on; `end_frame`, when given, gets the
// frame that held the last of them. The walk reads stack words that belong to frames of other
// routines, within the stack's bounds: address checking would take those for overflows.
[[gnu::no_sanitize_address]] int WalkFrameChain(void** addresses, int capacity,
                                                const void* start_frame,
                                                const void* outermost_frame,
                                                std::uintptr_t* end_frame = nullptr) {
  std::uintptr_t low, high;
  os::StackBounds(low, high);
  if (high - low < 2 * sizeof(void*)) return 0;  // stack bounds unknown: no walk at all
  auto outermost = reinterpret_cast<std::uintptr_t>(outermost_frame);
  auto frame = reinterpret_cast<std::uintptr_t>(start_frame);
  int depth = 0;
  while (depth < capacity && frame >= low && frame <= high - 2 * sizeof(void*) &&
         frame % sizeof(void*) == 0) {
    auto* slots = reinterpret_cast<std::uintptr_t*>(frame);
    std::uintptr_t next = slots[0];
    void* return_address = reinterpret_cast<void*>(slots[1]);
    // The return address belongs to the routine whose frame is `next`.
    if (return_address == nullptr || (outermost != 0 && next >= outermost)) break;
    addresses[depth++] = return_address;
    if (end_frame != nullptr) *end_frame = frame;
    if (next <= frame) break;
    frame = next;
  }
  return depth;
}

// The frames beyond the end of a frame chain. The chain ends where code without frame pointers
// called a routine that keeps one: on Linux the C library's start-up code, which calls the
// platform's entry. The frames out there stay as they are while the thread runs beneath them, so
// the system's unwinder is asked for them once, when a walk first ends at a return address in a
// frame, and every later walk that ends at both goes on with them: the depth of the unwinder's
// traces for the cost of the frame walk. The frame as well as the address, so that a chain that
// ends inside shared code without frame pointers, reached from elsewhere, is not given another
// caller's frames.
struct FramesBeyond {
  static constexpr int kMost = 16;
  void* chain_end = nullptr;     // the chain's last return address; null: an unused entry
  std::uintptr_t end_frame = 0;  // the frame that held it
  void* frames[kMost] = {};
  int count = 0;  // 0 also where the unwinder's trace does not hold the chain's
};
// Few: every walk of the one thread ends at one or two places.
constinit FramesBeyond frames_beyond[4];
constinit int next_learned = 0;

// Asks the system's unwinder for the frames beyond the end of `chain`, a walk made by the caller.
// They are taken only when the unwinder's trace holds each address of the chain in order (it also
// holds the frames of code without frame pointers, which the chain skips).
[[gnu::noinline]] const FramesBeyond& LearnFramesBeyond(void* const* chain, int depth,
                                                        std::uintptr_t end_frame) {
  FramesBeyond& learned = frames_beyond[next_learned];
  next_learned = (next_learned + 1) % static_cast<int>(std::size(frames_beyond));
  learned.chain_end = chain[depth - 1];
  learned.end_frame = end_frame;
  learned.count = 0;
  void* stack[64];
  int stack_depth = os::CaptureStack(stack, 64);
  int matched = 0, at = 0;
  for (; at < stack_depth && matched < depth; ++at)
    if (stack[at] == chain[matched]) ++matched;
  if (matched < depth) return learned;
  for (; at < stack_depth && learned.count < FramesBeyond::kMost; ++at)
    learned.frames[learned.count++] = stack[at];
  return learned;
}

const FramesBeyond& FramesBeyondChainEnd(void* const* chain, int depth, std::uintptr_t end_frame) {
  for (const FramesBeyond& known : frames_beyond)
    if (known.chain_end == chain[depth - 1] && known.end_frame == end_frame) return known;
  return LearnFramesBeyond(chain, depth, end_frame);
}

}  // namespace

[[gnu::noinline]] int CaptureFrameChain(void** addresses, int capacity,
                                        const void* outermost_frame) {
  std::uintptr_t end_frame = 0;
  int depth =
      WalkFrameChain(addresses, capacity, __builtin_frame_address(0), outermost_frame, &end_frame);
  if (outermost_frame != nullptr || depth == 0 || depth == capacity) return depth;
  const FramesBeyond& beyond = FramesBeyondChainEnd(addresses, depth, end_frame);
  for (int i = 0; i < beyond.count && depth < capacity; ++i) addresses[depth++] = beyond.frames[i];
  return depth;
}

int CaptureErrorTrace(void** addresses, int capacity, void* raise_address) {
  // The capture starts inside the platform: keep the trace from the raising address on.
  void* stack[64];
  int depth = kTracesStopAtMain ? CaptureFrameChain(stack, 64, outermost_traced_frame)
                                : os::CaptureStack(stack, 64);
  int first = 0;
  while (first < depth && stack[first] != raise_address) ++first;
  if (first == depth) {  // not found: trace the raising address alone
    addresses[0] = raise_address;
    return 1;
  }
  int kept = depth - first < capacity ? depth - first : capacity;
  for (int i = 0; i < kept; ++i) addresses[i] = stack[first + i];
  return kept;
}

int CaptureCrashTrace(void** addresses, int capacity, const os::Crash& crash) {
  if (capacity <= 0) return 0;
  int depth = 1;
  addresses[0] = crash.address;
  if (!kTracesStopAtMain) depth = os::CaptureCrashStack(crash, addresses, capacity);
  // The unwinder stops at the faulting instruction when its stack pointer lies in no stack; the
  // frame chain, where there is one, does not need it.
  if (depth == 1 && os::FramePointersFormChain())
    depth += WalkFrameChain(addresses + 1, capacity - 1, crash.frame, outermost_traced_frame);
  return depth;
}

int FormatHex(char* out, unsigned long long value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
  return digits;
}

int FormatDecimal(char* out, long long value) {
  char digits[20];
  int count = 0;
  unsigned long long magnitude = value < 0 ? 0ull - value : value;
  do digits[count++] = static_cast<char>('0' + magnitude % 10);
  while ((magnitude /= 10) != 0);
  int n = 0;
  if (value < 0) out[n++] = '-';
  while (count > 0) out[n++] = digits[--count];
  return n;
}

std::size_t FormatJoined(char* out, std::size_t size,
                         std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.copy(out + length, size - length);
  return length;
}

int FormatCallTraceLine(char* out, const void* address) {
  int n = 0;
  out[n++] = ' ';
  out[n++] = ' ';
  out[n++] = '$';
  n += FormatHex(out + n, reinterpret_cast<std::uintptr_t>(address), kAddressDigits);
  if (kTracesNameRoutines) {
    char described[kCallTraceLineSize - 32];
    if (std::size_t length = DescribeCodeAddress(address, described, sizeof described)) {
      out[n++] = ' ';
      out[n++] = ' ';
      for (std::size_t i = 0; i < length; ++i) out[n++] = described[i];
    }
  }
  return n;
}

}  // namespace platform
