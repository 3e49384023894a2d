// Text form of call-trace lines.
#include "calltrace.h"

#include <cstdint>

#include "lineinfo.h"
#include "os.h"

namespace platform {
namespace {

const void* outermost_traced_frame = nullptr;

}  // namespace

void SetOutermostTracedFrame(const void* frame) {
  outermost_traced_frame = frame;
}

namespace {

// The return addresses of the frame chain from `start_frame` on. The walk reads stack words that
// belong to frames of other routines, within the stack's bounds: address checking would take
// those for overflows.
[[gnu::no_sanitize_address]] int WalkFrameChain(void** addresses, int capacity,
                                                const void* start_frame,
                                                const void* outermost_frame) {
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
    if (next <= frame) break;
    frame = next;
  }
  return depth;
}

}  // namespace

[[gnu::noinline]] int CaptureFrameChain(void** addresses, int capacity,
                                        const void* outermost_frame) {
  return WalkFrameChain(addresses, capacity, __builtin_frame_address(0), outermost_frame);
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
