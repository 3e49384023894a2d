// The CPU's vector units, asked once, and the dispatch of the text scans.
#include "platform/textscan/dispatch.h"

#include "platform/os/os.h"
#include "platform/textscan/dispatch_testing.h"
#include "platform/textscan/unit_scans.h"

namespace platform {
namespace {

const os::VectorUnits& CpuUnits() {
  static const os::VectorUnits units = os::ProcessorVectorUnits();
  return units;
}

// The entries the scans start with: each chooses the widest unit, then runs its scan.
std::size_t CleanPrefixFirstUse(const unsigned char* p, std::size_t n) {
  detail::chosen_text_scans = WidestScans();
  return detail::chosen_text_scans.clean_prefix(p, n);
}
char* EscapeAsciiFirstUse(const unsigned char*& p, const unsigned char* end, char* out,
                          const char* room_end) {
  detail::chosen_text_scans = WidestScans();
  return detail::chosen_text_scans.escape_ascii(p, end, out, room_end);
}
std::size_t CountEscapeGrowthFirstUse(const unsigned char* p, const unsigned char*& end) {
  detail::chosen_text_scans = WidestScans();
  return detail::chosen_text_scans.count_escape_growth(p, end);
}
const char* FindLineEndFirstUse(const char* begin, const char* end) {
  detail::chosen_text_scans = WidestScans();
  return detail::chosen_text_scans.find_line_end(begin, end);
}
void MarkLineEndsFirstUse(const char* p, std::size_t n, std::uint64_t* bits) {
  detail::chosen_text_scans = WidestScans();
  detail::chosen_text_scans.mark_line_ends(p, n, bits);
}
const unsigned char* TallyAsciiFirstUse(const unsigned char* p, const unsigned char* end,
                                        AsciiTally& tally) {
  detail::chosen_text_scans = WidestScans();
  return detail::chosen_text_scans.tally_ascii(p, end, tally);
}
char* RepairFirstUse(const unsigned char*& p, const unsigned char* end, char* out,
                     const char* room_end) {
  detail::chosen_text_scans = WidestScans();
  return detail::chosen_text_scans.repair(p, end, out, room_end);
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
bool CpuHasAvx512Vbmi() {
  return CpuUnits().avx512_vbmi;
}
bool CpuHasAvx512Vbmi2() {
  return CpuUnits().avx512_vbmi2;
}

// Set before any code runs (constant initialisation).
constinit TextScans detail::chosen_text_scans = {
    CleanPrefixFirstUse, EscapeAsciiFirstUse,  CountEscapeGrowthFirstUse,
    FindLineEndFirstUse, MarkLineEndsFirstUse, TallyAsciiFirstUse,
    RepairFirstUse};

TextScans ScansOf(VectorUnit unit) {
  using namespace textscan;
  switch (unit) {
    case VectorUnit::kScalar:
      return {CleanPrefixScalar, EscapeAsciiScalar,  CountEscapeGrowthScalar,
              FindLineEndScalar, MarkLineEndsScalar, TallyAsciiScalar,
              RepairNone};
#if VANTREL_X86
    case VectorUnit::kSse2:
      if (CpuHasSse2())
        return {CleanPrefixSse2, EscapeAsciiSse2,  CountEscapeGrowthSse2,
                FindLineEndSse2, MarkLineEndsSse2, TallyAsciiSse2,
                RepairNone};
      break;
    case VectorUnit::kAvx2:
      if (CpuHasAvx2())
        return {CleanPrefixAvx2, EscapeAsciiAvx2,  CountEscapeGrowthAvx2,
                FindLineEndAvx2, MarkLineEndsAvx2, TallyAsciiAvx2,
                RepairAvx2};
      break;
    case VectorUnit::kAvx512:
      // The 256-bit line-end scan and tally serve here too (a line of text is short, and a
      // 512-bit load for each line moves more than twice what it keeps), and the 256-bit escape
      // takes the tail of the 512-bit one. So AVX2 is needed as well (a virtual machine may offer
      // the one without the other).
      if (CpuHasAvx512() && CpuHasAvx2())
        return {CleanPrefixAvx512, EscapeAsciiAvx512,  CountEscapeGrowthAvx512,
                FindLineEndAvx2,   MarkLineEndsAvx512, TallyAsciiAvx2,
                RepairAvx512};
      break;
#endif
#if VANTREL_X86_64
    case VectorUnit::kAvx512Vbmi:
      if (CpuHasAvx512Vbmi() && CpuHasAvx2()) {
        TextScans scans = ScansOf(VectorUnit::kAvx512);
        scans.escape_ascii = EscapeAsciiAvx512Vbmi;
        scans.repair = RepairAvx512Vbmi;
        return scans;
      }
      break;
    case VectorUnit::kAvx512Vbmi2:
      if (CpuHasAvx512Vbmi2() && CpuHasAvx2()) {
        TextScans scans = ScansOf(VectorUnit::kAvx512);
        scans.escape_ascii = EscapeAsciiAvx512Vbmi2;
        scans.repair = RepairAvx512Vbmi2;
        return scans;
      }
      break;
#endif
    default:
      break;
  }
  return {};
}

TextScans WidestScans() {
  for (VectorUnit unit : {VectorUnit::kAvx512Vbmi2, VectorUnit::kAvx512Vbmi, VectorUnit::kAvx512,
                          VectorUnit::kAvx2, VectorUnit::kSse2})
    if (TextScans scans = ScansOf(unit); scans.clean_prefix) return scans;
  return ScansOf(VectorUnit::kScalar);
}

bool UseTextScanUnit(VectorUnit unit) {
  TextScans scans = ScansOf(unit);
  if (scans.clean_prefix) detail::chosen_text_scans = scans;
  return scans.clean_prefix != nullptr;
}

void UseWidestTextScanUnit() {
  detail::chosen_text_scans = WidestScans();
}

}  // namespace platform
