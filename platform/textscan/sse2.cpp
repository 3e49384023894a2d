// The text scans of the SSE2 unit: 16 bytes at a time.
#include "platform/textscan/unit_scans.h"

namespace platform::textscan {

#if VANTREL_X86

// The check with SSE2 alone, which has no byte shuffle: the faults of each byte come from
// comparisons, and continuation bytes must stand exactly where the leads one to three bytes
// before them say. Unsigned "x <= limit" is min(x, limit) == x.
#define VANTREL_SSE2 gnu::target("sse2"), gnu::always_inline

[[VANTREL_SSE2]] inline __m128i AtMost(__m128i v, char limit) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(limit)), v);
}

[[VANTREL_SSE2]] inline __m128i AtLeast(__m128i v, char limit) {
  return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(limit)), v);
}

// The input shifted by `N` bytes, with the bytes of the previous block moving in.
template <int N>
[[VANTREL_SSE2]] inline __m128i Previous16(__m128i input, __m128i previous) {
  return _mm_or_si128(_mm_slli_si128(input, N), _mm_srli_si128(previous, 16 - N));
}

// Faults of one block that is not plain ASCII, given the block before it.
[[VANTREL_SSE2]] inline __m128i BlockFaults16(__m128i input, __m128i previous) {
  __m128i prev1 = Previous16<1>(input, previous);
  __m128i must_continue = _mm_or_si128(
      _mm_or_si128(AtLeast(prev1, char(0xC0)), AtLeast(Previous16<2>(input, previous), char(0xE0))),
      AtLeast(Previous16<3>(input, previous), char(0xF0)));
  __m128i continuation =
      _mm_cmpeq_epi8(_mm_and_si128(input, _mm_set1_epi8(char(0xC0))), _mm_set1_epi8(char(0x80)));
  __m128i faults = _mm_xor_si128(must_continue, continuation);
  faults = _mm_or_si128(faults, AtLeast(input, char(0xF8)));
  faults = _mm_or_si128(faults, _mm_cmpeq_epi8(_mm_and_si128(input, _mm_set1_epi8(char(0xFE))),
                                               _mm_set1_epi8(char(0xC0))));  // 0xC0, 0xC1
  __m128i overlong3 =
      _mm_and_si128(_mm_cmpeq_epi8(prev1, _mm_set1_epi8(char(0xE0))), AtMost(input, char(0x9F)));
  __m128i overlong4 =
      _mm_and_si128(_mm_cmpeq_epi8(prev1, _mm_set1_epi8(char(0xF0))), AtMost(input, char(0x8F)));
  return _mm_or_si128(faults, _mm_or_si128(overlong3, overlong4));
}

// Whether a lead in the last three bytes starts a sequence that runs past the block.
[[VANTREL_SSE2]] inline bool Unfinished16(__m128i input) {
  const __m128i limits = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
  __m128i over = _mm_subs_epu8(input, limits);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(over, _mm_setzero_si128())) != 0xFFFF;
}

[[gnu::target("sse2")]] std::size_t CleanPrefixSse2(const Byte* p, std::size_t n) {
  const __m128i spaces = _mm_set1_epi8(0x20);
  __m128i previous = _mm_setzero_si128();
  bool unfinished = false;
  std::size_t at = 0;
  for (; n - at >= 16; at += 16) {
    __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    bool faulty;
    if (_mm_movemask_epi8(input) == 0) {
      // Plain ASCII cannot finish what the block before began; the signed comparison finds the
      // control bytes and NUL.
      faulty = unfinished || _mm_movemask_epi8(_mm_cmplt_epi8(input, spaces)) != 0;
      unfinished = false;
    } else {
      __m128i faults = _mm_or_si128(AtMost(input, 0x1F), BlockFaults16(input, previous));
      faulty = _mm_movemask_epi8(faults) != 0;
      unfinished = Unfinished16(input);
    }
    if (faulty) return CleanUpToFault(p, n, at, 16);
    previous = input;
  }
  return CleanWithTail(p, n, at, unfinished);
}

[[gnu::target("sse2")]] char* EscapeAsciiSse2(const Byte*& p, const Byte* end, char* out,
                                              const char* room_end) {
  const __m128i spaces = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    CheckRoom(out, 16, room_end);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    // Signed: control bytes and bytes from 0x80 on are both below a space.
    auto special = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, spaces)));
    if (special == 0) {
      p += 16;
      out += 16;
      continue;
    }
    unsigned plain = static_cast<unsigned>(__builtin_ctz(special));
    p += plain;
    out += plain;
    if (*p >= 0x80) break;
    do AppendEscaped(out, *p++, room_end);
    while (p < end && *p < 0x20);  // CR LF and other runs of control bytes
  }
  return out;
}

[[gnu::target("sse2")]] std::size_t CountEscapeGrowthSse2(const Byte* p, const Byte*& end) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)) != 0) break;
    // Each comparison is -1 for a byte it finds: one for every control byte, one more for each
    // of 0x0A-0x1F (the byte less 0x0A is then at most 0x15). The sum of absolute differences
    // adds up the resulting 0, 1 or 2 of each byte.
    __m128i control = AtMost(block, 0x1F);
    __m128i two_digits = AtMost(_mm_sub_epi8(block, _mm_set1_epi8(0x0A)), 0x1F - 0x0A);
    __m128i growth = _mm_sub_epi8(_mm_sub_epi8(zero, control), two_digits);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(growth, zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
  return static_cast<std::size_t>(lanes[0] + lanes[1]) + CountEscapeGrowthScalar(p, end);
}

// The first LF, CR or end-of-text mark, 16 bytes at a time.
[[gnu::target("sse2")]] const char* FindLineEndSse2(const char* p, const char* end) {
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), eot = _mm_set1_epi8(kEndOfText);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                _mm_cmpeq_epi8(v, eot));
    if (int mask = _mm_movemask_epi8(hits)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return FindLineEndScalar(p, end);
}

// The line-end marks of 64 bytes.
[[VANTREL_SSE2]] inline std::uint64_t LineEndWordSse2(const char* block) {
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), eot = _mm_set1_epi8(kEndOfText);
  std::uint64_t word = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                _mm_cmpeq_epi8(v, eot));
    word |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hits))} << (16 * i);
  }
  return word;
}

[[gnu::target("sse2")]] void MarkLineEndsSse2(const char* p, std::size_t n, std::uint64_t* bits) {
  for (; n >= 64; p += 64, n -= 64) *bits++ = LineEndWordSse2(p);
  char tail[64];
  if (n != 0) *bits = LineEndWordSse2(PaddedTail(p, n, tail));
}

#endif  // VANTREL_X86

}  // namespace platform::textscan
