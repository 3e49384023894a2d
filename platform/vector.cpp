// The CPU's vector units, asked once.
#include "vector.h"

namespace platform {
namespace {

struct Units {
  bool sse2 = false, avx2 = false, avx512 = false;
  Units() {
#if VANTREL_X86
    __builtin_cpu_init();
    sse2 = __builtin_cpu_supports("sse2");
    avx2 = __builtin_cpu_supports("avx2");
    // Reported only where the system saves the 512-bit registers too.
    avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
  }
};

const Units& CpuUnits() {
  static const Units units;
  return units;
}

}  // namespace

bool CpuHasSse2() {
  return CpuUnits().sse2;
}
bool CpuHasAvx2() {
  return CpuUnits().avx2;
}
bool CpuHasAvx512() {
  return CpuUnits().avx512;
}

}  // namespace platform
