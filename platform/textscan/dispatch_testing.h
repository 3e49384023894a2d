// Test seam of the text scans' dispatch: tests and benchmarks pick a vector unit to compare the
// units. Included only by them.
#pragma once

#include "platform/textscan/dispatch.h"

namespace platform {

// Every vector unit, narrowest first: what tests run each of that this CPU and build have.
inline constexpr VectorUnit kEveryVectorUnit[] = {
    VectorUnit::kScalar, VectorUnit::kSse2,       VectorUnit::kAvx2,
    VectorUnit::kAvx512, VectorUnit::kAvx512Vbmi, VectorUnit::kAvx512Vbmi2};

// Runs the text scans (the UTF-8 check and the line-end scan) with `unit` from now on; false, and
// nothing changed, when this CPU or build lacks it.
bool UseTextScanUnit(VectorUnit unit);
// Goes back to the widest unit the CPU has, as chosen on first use.
void UseWidestTextScanUnit();

}  // namespace platform
