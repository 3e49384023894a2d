// Text form of call-trace lines.
#include "calltrace.h"

#include <cstdint>

#include "lineinfo.h"

namespace platform {

int FormatHex(char* out, unsigned long long value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
  return digits;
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
