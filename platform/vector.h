// The CPU's vector units, for the routines that scan text a vector at a time. VANTREL_X86 is 1
// when the target is x86 (32- or 64-bit), with the intrinsics available; routines for a unit are
// compiled with the target attribute of that unit and called only when the CPU has it.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTREL_X86 1
#else
#define VANTREL_X86 0
#endif

namespace platform {

// Whether the CPU running the program has the unit (false on other architectures).
bool CpuHasSse2();
bool CpuHasAvx2();
// The 512-bit unit with byte and word operations (AVX-512 F and BW), enabled by the system.
bool CpuHasAvx512();

}  // namespace platform
