// The processor's vector units as the system layer reads them, against the processor's own answer.
#include <gtest/gtest.h>

#include "platform/os/os.h"
#include "platform/os/target.h"

namespace {

// Wherever the units are read from, they are the ones the compiler's run-time finds by asking the
// processor itself (which also asks whether the system saves the wide registers).
TEST(ProcessorVectorUnits, AreTheOnesTheProcessorReports) {
  platform::os::VectorUnits units = platform::os::ProcessorVectorUnits();
#if VANTREL_X86
  __builtin_cpu_init();
  EXPECT_EQ(units.sse2, __builtin_cpu_supports("sse2") != 0);
  EXPECT_EQ(units.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(units.avx512,
            __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0);
  EXPECT_EQ(units.avx512_vbmi, units.avx512 && __builtin_cpu_supports("avx512vbmi") != 0 &&
                                   __builtin_cpu_supports("avx512dq") != 0 &&
                                   __builtin_cpu_supports("bmi2") != 0 &&
                                   __builtin_cpu_supports("popcnt") != 0);
  EXPECT_EQ(units.avx512_vbmi2, units.avx512_vbmi && __builtin_cpu_supports("avx512vbmi2") != 0);
#else
  EXPECT_FALSE(units.sse2 || units.avx2 || units.avx512 || units.avx512_vbmi || units.avx512_vbmi2);
#endif
}

}  // namespace
