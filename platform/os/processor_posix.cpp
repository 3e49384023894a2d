// The POSIX processor: its vector units, as the C library recorded them at start-up.
#include "platform/os/os.h"
#include "platform/os/target.h"

#if VANTREL_X86
// The header's inline functions return C's boolean type, which clang does not know in C++.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif

namespace platform::os {

// The C library's dynamic linker asks the processor once for every process, and marks a unit
// active only where the system saves its registers.
VectorUnits ProcessorVectorUnits() {
  VectorUnits units;
#if VANTREL_X86
  units.sse2 = CPU_FEATURE_ACTIVE(SSE2);
  units.avx2 = CPU_FEATURE_ACTIVE(AVX2);
  units.avx512 = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW);
  units.avx512_vbmi = units.avx512 && CPU_FEATURE_ACTIVE(AVX512_VBMI) &&
                      CPU_FEATURE_ACTIVE(AVX512DQ) && CPU_FEATURE_ACTIVE(BMI2) &&
                      CPU_FEATURE_ACTIVE(POPCNT);
  units.avx512_vbmi2 = units.avx512_vbmi && CPU_FEATURE_ACTIVE(AVX512_VBMI2);
#endif
  return units;
}

}  // namespace platform::os
