// The tally of an ASCII run (dispatch.h) for each unit: the scalar rule a byte at a time, and the
// SSE2 and AVX2 forms, which count a vector's line ends and control bytes from its masks. Kept in
// a file of their own beside the units' other scans; the AVX-512 unit uses the AVX2 form.
#include <bit>

#include "platform/textscan/unit_scans.h"

namespace platform::textscan {
namespace {

// Counts one byte that is neither NUL nor from 0x80 on.
inline void TallyByte(const Byte* p, AsciiTally& tally) {
  const Byte c = *p;
  if (c < 0x20) {
    if (c == '\n') {
      ++tally.lf;
      tally.cr_lf += tally.last_was_cr;
      tally.last_line_end = p;
    } else if (c == '\r') {
      ++tally.cr;
      tally.last_line_end = p;
    } else if (c < 0x0A) {
      ++tally.short_escapes;
    } else {
      ++tally.long_escapes;
    }
  }
  tally.last_was_cr = c == '\r';
}

// One vector's masks, a bit per byte: below 0x20, below 0x0A, LF and CR. The vector holds no NUL
// and no byte from 0x80 on.
struct Masks {
  std::uint32_t control, below_lf, lf, cr;
};

inline void TallyMasks(const Masks& m, const Byte* vector, int width, AsciiTally& tally) {
  if (m.control == 0) {
    tally.last_was_cr = false;
    return;
  }
  tally.lf += static_cast<std::uint64_t>(std::popcount(m.lf));
  tally.cr += static_cast<std::uint64_t>(std::popcount(m.cr));
  tally.cr_lf += static_cast<std::uint64_t>(std::popcount(m.cr & (m.lf >> 1))) +
                 (tally.last_was_cr && (m.lf & 1));
  tally.short_escapes += static_cast<std::uint64_t>(std::popcount(m.below_lf));
  tally.long_escapes +=
      static_cast<std::uint64_t>(std::popcount(m.control & ~m.below_lf & ~m.lf & ~m.cr));
  if (std::uint32_t ends = m.lf | m.cr)
    tally.last_line_end = vector + (31 - std::countl_zero(ends));
  tally.last_was_cr = (m.cr >> (width - 1)) & 1;
}

}  // namespace

const Byte* TallyAsciiScalar(const Byte* p, const Byte* end, AsciiTally& tally) {
  for (; p < end; ++p) {
    if (*p == 0 || *p >= 0x80) return p;
    TallyByte(p, tally);
  }
  return end;
}

#if VANTREL_X86
[[gnu::target("sse2")]] const Byte* TallyAsciiSse2(const Byte* p, const Byte* end,
                                                   AsciiTally& tally) {
  const __m128i zero = _mm_setzero_si128(), space = _mm_set1_epi8(0x20),
                lf_byte = _mm_set1_epi8(0x0A), cr_byte = _mm_set1_epi8(0x0D);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))))
      break;  // a stop byte: the rule finds it
    TallyMasks({static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(space, v))),
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(lf_byte, v))),
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf_byte))),
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr_byte)))},
               p, 16, tally);
  }
  return TallyAsciiScalar(p, end, tally);
}

[[gnu::target("avx2")]] const Byte* TallyAsciiAvx2(const Byte* p, const Byte* end,
                                                   AsciiTally& tally) {
  const __m256i zero = _mm256_setzero_si256(), space = _mm256_set1_epi8(0x20),
                lf_byte = _mm256_set1_epi8(0x0A), cr_byte = _mm256_set1_epi8(0x0D);
  for (; end - p >= 32; p += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(_mm256_or_si256(v, _mm256_cmpeq_epi8(v, zero))))
      break;  // a stop byte: the rule finds it
    TallyMasks({static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(space, v))),
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(lf_byte, v))),
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf_byte))),
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr_byte)))},
               p, 32, tally);
  }
  return TallyAsciiScalar(p, end, tally);
}
#endif  // VANTREL_X86

}  // namespace platform::textscan
