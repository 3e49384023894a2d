// The Windows processor: its vector units, asked of the processor itself.
#include "platform/os/os.h"
#include "platform/os/target.h"

namespace platform::os {

// The compiler's run-time asks the processor, and reports the 256- and 512-bit units only where
// the system saves their registers.
VectorUnits ProcessorVectorUnits() {
  VectorUnits units;
#if VANTREL_X86
  __builtin_cpu_init();
  units.sse2 = __builtin_cpu_supports("sse2");
  units.avx2 = __builtin_cpu_supports("avx2");
  units.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  units.avx512_vbmi = units.avx512 && __builtin_cpu_supports("avx512vbmi") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("popcnt");
  units.avx512_vbmi2 = units.avx512_vbmi && __builtin_cpu_supports("avx512vbmi2");
#endif
  return units;
}

}  // namespace platform::os
