// The UTF-8 utility routine. The text is first checked for being already unchanged (accepted
// sequences only, no byte below 0x20) with the widest vector unit the CPU has; only a text that
// fails is copied with repairs, and even then its clean stretches are copied whole.
#include "utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "text.h"
#include "vector.h"

namespace platform {
namespace {

using Byte = unsigned char;

// Length of the accepted sequence that starts at p (p < end), or 0 when none starts there.
std::size_t AcceptedLength(const Byte* p, const Byte* end) {
  auto continuation = [](Byte c) { return (c & 0xC0) == 0x80; };
  Byte lead = p[0];
  std::size_t left = static_cast<std::size_t>(end - p);
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a continuation byte, or an over-long two-byte lead
  if (lead < 0xE0) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (lead < 0xF0) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    return lead == 0xE0 && p[1] < 0xA0 ? 0 : 3;  // over-long three-byte form
  }
  if (lead < 0xF8) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    return lead == 0xF0 && p[1] < 0x90 ? 0 : 4;  // over-long four-byte form
  }
  return 0;
}

// True when all eight bytes of the word lie in 0x20-0x7F: printable ASCII, nothing to change.
bool PlainAsciiWord(std::uint64_t word) {
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  constexpr std::uint64_t kSpaces = 0x2020202020202020u;
  // The subtraction sets a byte's high bit when that byte is below 0x20 (borrows from a lower
  // byte only matter when a lower byte already fails).
  return ((word | ((word - kSpaces) & ~word)) & kHighs) == 0;
}

// Checks whole sequences from p (the start of one) until a fault, the end, or the first sequence
// boundary at or after `stop`; returns where it stopped. A fault is a byte below 0x20 or a byte
// that starts no accepted sequence.
const Byte* ScanClean(const Byte* p, const Byte* end, const Byte* stop) {
  while (p < stop) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (PlainAsciiWord(word)) {
        p += 8;
        continue;
      }
    }
    std::size_t length = *p < 0x20 ? 0 : AcceptedLength(p, end);
    if (length == 0) break;
    p += length;
  }
  return p;
}

// The clean prefix of [p, p + n): the longest run of whole accepted sequences without a byte
// below 0x20. `p` is at the start of a sequence.
std::size_t CleanPrefixScalar(const Byte* p, std::size_t n) {
  return static_cast<std::size_t>(ScanClean(p, p + n, p + n) - p);
}

// Where a vector check found a fault in the block that starts at `block`: every fault it reports
// there involves a sequence that starts at most three bytes earlier, so everything before the
// sequence holding byte block - 3 is clean, and the scalar check goes on from there.
std::size_t CleanBefore(const Byte* begin, const Byte* block) {
  const Byte* p = block - std::min<std::ptrdiff_t>(block - begin, 3);
  while (p > begin && (*p & 0xC0) == 0x80) --p;
  return static_cast<std::size_t>(p - begin);
}

// The clean prefix when a vector check found a fault in the `width` bytes from `at` on: the
// scalar check finds the fault itself, from the last safe sequence start on.
std::size_t CleanUpToFault(const Byte* p, std::size_t n, std::size_t at, std::size_t width) {
  const Byte* from = p + CleanBefore(p, p + at);
  return static_cast<std::size_t>(ScanClean(from, p + n, p + at + width) - p);
}

// Where a block's first fault is a control byte with no fault of the sequences flagged at or
// before it, everything before that byte is clean: a sequence left unfinished by it is flagged at
// the control byte itself. `controls` and `structure` have a bit per byte of the block; returns
// the control byte's place in the block, or -1 when the scalar check must settle it.
inline int FirstControlBeforeAnyFault(std::uint64_t controls, std::uint64_t structure) {
  std::uint64_t any = controls | structure;
  if (any == 0) return -1;
  std::uint64_t first = any & (~any + 1);
  return (first & controls) && !(first & structure) ? __builtin_ctzll(any) : -1;
}

// The clean prefix when a vector check found [0, at) clean and fewer bytes than a vector are
// left: the scalar check settles the rest, from the sequence that holds the last checked bytes
// when a sequence there was left unfinished.
std::size_t CleanWithTail(const Byte* p, std::size_t n, std::size_t at, bool unfinished) {
  std::size_t from = unfinished ? CleanBefore(p, p + at) : at;
  return from + CleanPrefixScalar(p + from, n - from);
}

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

// The vector check, after the lookup method for validating UTF-8: three table lookups on the
// nibbles of each byte and the one before it flag every faulty pair, and the bytes two and three
// back tell where continuation bytes must be. The tables accept what this routine accepts:
// surrogate forms and lead bytes up to 0xF7; 0xF8-0xFF, over-long forms, stray and missing
// continuations fail.
namespace lookup {

constexpr Byte kTooShort =
    1 << 0;  // lead or ASCII, then a lead or ASCII where a continuation must be
constexpr Byte kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr Byte kOverlong3 = 1 << 2;  // 0xE0, then 0x80-0x9F
constexpr Byte kLeadF8 = 1 << 3;     // 0xF8-0xFF, then a continuation
constexpr Byte kOverlong2 = 1 << 5;  // 0xC0 or 0xC1, then a continuation
constexpr Byte kOverlong4 = 1 << 6;  // 0xF0, then 0x80-0x8F
constexpr Byte kTwoConts = 1 << 7;   // a continuation, then a continuation
constexpr Byte kCarry = kTooShort | kTooLong | kTwoConts;

// clang-format off
// By the high nibble of the byte before.
constexpr Byte kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,               // 0xC_
    kTooShort,                            // 0xD_
    kTooShort | kOverlong3,               // 0xE_
    kTooShort | kLeadF8 | kOverlong4,     // 0xF_
};
// By the low nibble of the byte before.
constexpr Byte kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // _0
    kCarry | kOverlong2,                            // _1
    kCarry, kCarry, kCarry, kCarry, kCarry, kCarry,
    kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8,
    kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8,
};
// By the high nibble of the byte itself.
constexpr Byte kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kOverlong4 | kLeadF8,  // 0x8_
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kLeadF8,               // 0x9_
    kTooLong | kOverlong2 | kTwoConts | kLeadF8,                            // 0xA_
    kTooLong | kOverlong2 | kTwoConts | kLeadF8,                            // 0xB_
    kTooShort, kTooShort, kTooShort, kTooShort,
};
// clang-format on

}  // namespace lookup

// Helpers of a vector check are inlined into its loop, where their constants stay in registers.
#define VANTREL_AVX2 gnu::target("avx2"), gnu::always_inline

[[VANTREL_AVX2]] inline __m256i Table(const Byte (&table)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

// The input shifted by `N` bytes, with the bytes of the previous block moving in.
template <int N>
[[VANTREL_AVX2]] inline __m256i Previous(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

[[VANTREL_AVX2]] inline __m256i HighNibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// Faults of one block that is not plain ASCII, given the block before it.
[[VANTREL_AVX2]] inline __m256i BlockFaults(__m256i input, __m256i previous) {
  using namespace lookup;
  __m256i prev1 = Previous<1>(input, previous);
  __m256i pairs = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(Table(kFirstHigh), HighNibbles(prev1)),
          _mm256_shuffle_epi8(Table(kFirstLow), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(Table(kSecondHigh), HighNibbles(input)));
  // Third bytes of 3- and 4-byte sequences and fourth bytes of 4-byte ones must be
  // continuations: their "two continuations" flag is expected there, and missing elsewhere.
  __m256i third =
      _mm256_subs_epu8(Previous<2>(input, previous), _mm256_set1_epi8(char(0xE0 - 0x80)));
  __m256i fourth =
      _mm256_subs_epu8(Previous<3>(input, previous), _mm256_set1_epi8(char(0xF0 - 0x80)));
  __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(must_continue, pairs);
}

// Leads in the last three bytes whose sequences run past the block.
[[VANTREL_AVX2]] inline __m256i Unfinished(__m256i input) {
  const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, char(0xF0 - 1), char(0xE0 - 1), char(0xC0 - 1));
  return _mm256_subs_epu8(input, limits);
}

// A bit for each byte of the vector that is not zero.
[[VANTREL_AVX2]] inline std::uint64_t NonZeroBytes(__m256i v) {
  auto zeros =
      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
  return ~zeros;
}

[[gnu::target("avx2")]] std::size_t CleanPrefixAvx2(const Byte* p, std::size_t n) {
  const __m256i spaces = _mm256_set1_epi8(0x20);
  __m256i previous = _mm256_setzero_si256();
  __m256i unfinished = _mm256_setzero_si256();
  std::size_t at = 0;
  for (; n - at >= 32; at += 32) {
    __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i controls = _mm256_subs_epu8(spaces, input);  // control bytes and NUL
    __m256i structure;
    bool carried = false;  // a sequence of the block before is unfinished
    if (_mm256_movemask_epi8(input) == 0) {
      // Plain ASCII cannot finish what the block before began.
      carried = !_mm256_testz_si256(unfinished, unfinished);
      structure = _mm256_setzero_si256();
      unfinished = _mm256_setzero_si256();
    } else {
      structure = BlockFaults(input, previous);
      unfinished = Unfinished(input);
    }
    __m256i faults = _mm256_or_si256(controls, structure);
    if (carried || !_mm256_testz_si256(faults, faults)) {
      // Lines joined by CR LF end their clean runs at a control byte: found without the scalar
      // check when nothing before it is faulty.
      int control =
          carried ? -1
                  : FirstControlBeforeAnyFault(NonZeroBytes(controls), NonZeroBytes(structure));
      if (control >= 0) return at + static_cast<std::size_t>(control);
      return CleanUpToFault(p, n, at, 32);
    }
    previous = input;
  }
  return CleanWithTail(p, n, at, !_mm256_testz_si256(unfinished, unfinished));
}

// The same check on 64-byte blocks. Shuffles and byte shifts work within 128-bit lanes as in
// the 256-bit unit; only bringing the bytes of the block before in differs.
#define VANTREL_AVX512 gnu::target("avx512f,avx512bw"), gnu::always_inline

[[VANTREL_AVX512]] inline __m512i Table512(const Byte (&table)[16]) {
  // The zero-masked forms of these two intrinsics, with every lane selected, are the plain ones
  // without the undefined source operand the compiler warns about.
  return _mm512_maskz_broadcast_i32x4(0xFFFF,
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

template <int N>
[[VANTREL_AVX512]] inline __m512i Previous512(__m512i input, __m512i previous) {
  // The input one lane up, the last lane of the block before in the first.
  __m512i lane_before = _mm512_maskz_alignr_epi64(0xFF, input, previous, 6);
  return _mm512_alignr_epi8(input, lane_before, 16 - N);
}

[[VANTREL_AVX512]] inline __m512i HighNibbles512(__m512i v) {
  return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
}

[[VANTREL_AVX512]] inline __m512i BlockFaults512(__m512i input, __m512i previous) {
  using namespace lookup;
  __m512i prev1 = Previous512<1>(input, previous);
  __m512i pairs = _mm512_and_si512(
      _mm512_and_si512(_mm512_shuffle_epi8(Table512(kFirstHigh), HighNibbles512(prev1)),
                       _mm512_shuffle_epi8(Table512(kFirstLow),
                                           _mm512_and_si512(prev1, _mm512_set1_epi8(0x0F)))),
      _mm512_shuffle_epi8(Table512(kSecondHigh), HighNibbles512(input)));
  __m512i third =
      _mm512_subs_epu8(Previous512<2>(input, previous), _mm512_set1_epi8(char(0xE0 - 0x80)));
  __m512i fourth =
      _mm512_subs_epu8(Previous512<3>(input, previous), _mm512_set1_epi8(char(0xF0 - 0x80)));
  __m512i must_continue =
      _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(char(0x80)));
  return _mm512_xor_si512(must_continue, pairs);
}

constexpr std::size_t kGroupBytes512 = 4 * 64;

[[VANTREL_AVX512]] inline __m512i Unfinished512(__m512i input) {
  // Only a lead among the last three bytes can leave its sequence unfinished.
  static constexpr auto kLimits = [] {
    std::array<Byte, 64> limits{};
    limits.fill(0xFF);
    limits[61] = 0xF0 - 1;
    limits[62] = 0xE0 - 1;
    limits[63] = 0xC0 - 1;
    return limits;
  }();
  return _mm512_subs_epu8(input, _mm512_loadu_si512(kLimits.data()));
}

// Whether the block at `at` holds a control byte or a faulty sequence (the block before counted,
// so a sequence it left unfinished is flagged too); if so, `clean` is the clean prefix. Where the
// block's first fault is a control byte (lines joined by CR LF) that is where the clean run
// ends; otherwise the scalar check settles it.
[[VANTREL_AVX512]] inline bool FaultInBlock512(const Byte* p, std::size_t n, std::size_t at,
                                               __m512i input, __m512i previous,
                                               std::size_t& clean) {
  std::uint64_t controls = _mm512_cmplt_epu8_mask(input, _mm512_set1_epi8(0x20));
  __m512i faults = BlockFaults512(input, previous);
  std::uint64_t structure = _mm512_test_epi8_mask(faults, faults);
  if ((controls | structure) == 0) return false;
  int control = FirstControlBeforeAnyFault(controls, structure);
  clean = control >= 0 ? std::min(n, at + static_cast<std::size_t>(control))
                       : CleanUpToFault(p, n, at, 64);
  return true;
}

// The clean prefix when a group of four blocks from `at` on holds a fault.
[[gnu::target("avx512f,avx512bw"), gnu::noinline]] std::size_t FaultInGroup512(
    const Byte* p, std::size_t n, std::size_t at, __m512i in0, __m512i in1, __m512i in2,
    __m512i in3, __m512i previous) {
  const __m512i blocks[4] = {in0, in1, in2, in3};
  std::size_t clean = 0;
  for (std::size_t i = 0; i < 4; ++i)
    if (FaultInBlock512(p, n, at + 64 * i, blocks[i], i == 0 ? previous : blocks[i - 1], clean))
      return clean;
  return CleanUpToFault(p, n, at, kGroupBytes512);
}

// The first blocks one at a time, as the repair asks for the clean run up to a line's end, which
// is short; then four blocks at a time, with one test for the faults of all four (a group of
// plain ASCII needs only the test for control bytes); the last bytes in one block loaded with a
// mask, zeros standing in for the bytes past the end: the first of them counts as a control byte.
[[gnu::target("avx512f,avx512bw")]] std::size_t CleanPrefixAvx512(const Byte* p, std::size_t n) {
  constexpr std::size_t kGroup = kGroupBytes512;
  constexpr std::size_t kSingleFirst = 2 * 64;
  const __m512i spaces = _mm512_set1_epi8(0x20);
  __m512i previous = _mm512_setzero_si512();
  __m512i unfinished = _mm512_setzero_si512();
  std::size_t at = 0, clean = 0;
  for (; at < kSingleFirst && n - at >= 64; at += 64) {
    __m512i input = _mm512_loadu_si512(p + at);
    if (FaultInBlock512(p, n, at, input, previous, clean)) return clean;
    previous = input;
    unfinished = Unfinished512(input);
  }
  for (; n - at >= kGroup; at += kGroup) {
    __m512i in0 = _mm512_loadu_si512(p + at), in1 = _mm512_loadu_si512(p + at + 64),
            in2 = _mm512_loadu_si512(p + at + 128), in3 = _mm512_loadu_si512(p + at + 192);
    __m512i lowest = _mm512_min_epu8(_mm512_min_epu8(in0, in1), _mm512_min_epu8(in2, in3));
    __m512i faults = _mm512_subs_epu8(spaces, lowest);  // control bytes and NUL
    __m512i any = _mm512_or_si512(_mm512_or_si512(in0, in1), _mm512_or_si512(in2, in3));
    if (_mm512_movepi8_mask(any) == 0) {
      faults = _mm512_or_si512(faults, unfinished);
      unfinished = _mm512_setzero_si512();
    } else {
      faults = _mm512_or_si512(
          faults, _mm512_or_si512(BlockFaults512(in0, previous), BlockFaults512(in1, in0)));
      faults = _mm512_or_si512(faults,
                               _mm512_or_si512(BlockFaults512(in2, in1), BlockFaults512(in3, in2)));
      unfinished = Unfinished512(in3);
    }
    if (_mm512_test_epi8_mask(faults, faults) != 0)
      return FaultInGroup512(p, n, at, in0, in1, in2, in3, previous);
    previous = in3;
  }
  for (; n - at >= 64; at += 64) {
    __m512i input = _mm512_loadu_si512(p + at);
    if (FaultInBlock512(p, n, at, input, previous, clean)) return clean;
    previous = input;
    unfinished = Unfinished512(input);
  }
  if (at == n) return CleanWithTail(p, n, at, _mm512_test_epi8_mask(unfinished, unfinished) != 0);
  __mmask64 inside = ~std::uint64_t{0} >> (64 - (n - at));
  if (FaultInBlock512(p, n, at, _mm512_maskz_loadu_epi8(inside, p + at), previous, clean))
    return clean;
  return n;  // not reached: the zeros past the end always count as a fault
}

#endif  // VANTREL_X86
// "#" and the decimal value of each control byte, padded to four bytes so that one store writes
// it; the length says how many of them count.
struct Escape {
  char text[4];
  std::size_t length;
};
constexpr auto kEscapes = [] {
  std::array<Escape, 0x20> escapes{};
  for (int c = 1; c < 0x20; ++c) {
    Escape& e = escapes[static_cast<std::size_t>(c)];
    e.text[0] = '#';
    e.length = 1;
    if (c >= 10) e.text[e.length++] = static_cast<char>('0' + c / 10);
    e.text[e.length++] = static_cast<char>('0' + c % 10);
  }
  return escapes;
}();

// Writes the escape of a control byte; may store one byte past it, which the output has room for.
[[gnu::always_inline]] inline void AppendEscaped(char*& out, Byte control) {
  const Escape& escape = kEscapes[control];
  std::memcpy(out, escape.text, 4);
  out += escape.length;
}

// The most a vector escape stores past what it keeps, and reads past where it stops.
constexpr std::size_t kWidest = 32;

// The escape of ASCII text: from p on, plain bytes are copied and control bytes escaped until a
// byte from 0x80 on (left for the full rules), until p reaches `stop`, or until fewer than a
// vector's bytes are left before `end`. Each unit moves a vector at a time: it is stored whole,
// and the first control byte or byte from 0x80 on in it says how much of it counts. p may pass
// `stop` by less than a vector.
char* EscapeAsciiScalar(const Byte*& p, const Byte* stop, const Byte* end, char* out) {
  while (p < stop && end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::memcpy(out, p, 8);
    if (PlainAsciiWord(word)) {
      p += 8;
      out += 8;
      continue;
    }
    for (Byte c = *p; c >= 0x20 && c < 0x80; c = *++p) ++out;  // stops within the word
    if (*p >= 0x80) break;
    AppendEscaped(out, *p++);
  }
  return out;
}

#if VANTREL_X86

[[gnu::target("sse2")]] char* EscapeAsciiSse2(const Byte*& p, const Byte* stop, const Byte* end,
                                              char* out) {
  const __m128i spaces = _mm_set1_epi8(0x20);
  while (p < stop && end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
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
    do AppendEscaped(out, *p++);
    while (p < stop && *p < 0x20);  // CR LF and other runs of control bytes
  }
  return out;
}

[[gnu::target("avx2")]] char* EscapeAsciiAvx2(const Byte*& p, const Byte* stop, const Byte* end,
                                              char* out) {
  const __m256i spaces = _mm256_set1_epi8(0x20);
  while (p < stop && end - p >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    auto special = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(spaces, v)));
    if (special == 0) {
      p += 32;
      out += 32;
      continue;
    }
    unsigned plain = static_cast<unsigned>(__builtin_ctz(special));
    p += plain;
    out += plain;
    if (*p >= 0x80) break;
    do AppendEscaped(out, *p++);
    while (p < stop && *p < 0x20);  // CR LF and other runs of control bytes
  }
  return out;
}

#endif

// The number of control bytes in [p, end), and where the first NUL byte lies (end when there is
// none): the count stops there, as the text does. Words or vectors at a time.
std::size_t CountControlsScalar(const Byte* p, const Byte*& end) {
  std::size_t count = 0;
  for (; p != end; ++p) {
    if (*p == 0) {
      end = p;
      break;
    }
    count += *p < 0x20;
  }
  return count;
}

#if VANTREL_X86

[[gnu::target("sse2")]] std::size_t CountControlsSse2(const Byte* p, const Byte*& end) {
  const __m128i top = _mm_set1_epi8(0x1F), zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)) != 0) break;
    // Unsigned "below 0x20": the minimum with 0x1F leaves such a byte as it is. The sum of
    // absolute differences adds up the resulting ones.
    __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(block, top), block);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(below, _mm_set1_epi8(1)), zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
  return static_cast<std::size_t>(lanes[0] + lanes[1]) + CountControlsScalar(p, end);
}

[[gnu::target("avx2")]] std::size_t CountControlsAvx2(const Byte* p, const Byte*& end) {
  const __m256i top = _mm256_set1_epi8(0x1F), zero = _mm256_setzero_si256();
  std::size_t count = 0;
  while (end - p >= 32) {
    // Byte counters, added up before they can overflow.
    __m256i counters = zero;
    int rounds = 0;
    for (; rounds < 255 && end - p >= 32; ++rounds, p += 32) {
      __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      if (!_mm256_testz_si256(_mm256_cmpeq_epi8(block, zero), _mm256_cmpeq_epi8(block, zero)))
        break;
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(_mm256_min_epu8(block, top), block));
    }
    __m256i sums = _mm256_sad_epu8(counters, zero);
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    count += static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    if (rounds < 255) break;  // a NUL byte, or the tail
  }
  return count + CountControlsScalar(p, end);
}

[[gnu::target("avx512f,avx512bw,popcnt")]] std::size_t CountControlsAvx512(const Byte* p,
                                                                           const Byte*& end) {
  const __m512i spaces = _mm512_set1_epi8(0x20);
  std::size_t count = 0;
  for (; end - p >= 64; p += 64) {
    __m512i block = _mm512_loadu_si512(p);
    if (_mm512_test_epi8_mask(block, block) != ~std::uint64_t{0}) break;  // a NUL byte
    count += static_cast<std::size_t>(__builtin_popcountll(_mm512_cmplt_epu8_mask(block, spaces)));
  }
  return count + CountControlsScalar(p, end);
}

#endif  // VANTREL_X86

using CleanPrefixFunction = std::size_t (*)(const Byte*, std::size_t);
using EscapeAsciiFunction = char* (*)(const Byte*&, const Byte*, const Byte*, char*);
using CountControlsFunction = std::size_t (*)(const Byte*, const Byte*&);

// The routines of one vector unit.
struct Unit {
  CleanPrefixFunction clean_prefix;
  EscapeAsciiFunction escape_ascii;
  CountControlsFunction count_controls;
};

// The routines of a vector unit, or null ones where this CPU or build has none.
Unit UnitFor(Utf8CheckUnit unit) {
  switch (unit) {
    case Utf8CheckUnit::kScalar:
      return {CleanPrefixScalar, EscapeAsciiScalar, CountControlsScalar};
#if VANTREL_X86
    case Utf8CheckUnit::kSse2:
      if (CpuHasSse2()) return {CleanPrefixSse2, EscapeAsciiSse2, CountControlsSse2};
      break;
    case Utf8CheckUnit::kAvx2:
      if (CpuHasAvx2()) return {CleanPrefixAvx2, EscapeAsciiAvx2, CountControlsAvx2};
      break;
    case Utf8CheckUnit::kAvx512:
      // The 256-bit escape serves here too: a line of text is short, and a 512-bit store for
      // each line moves more than twice what it keeps.
      if (CpuHasAvx512()) return {CleanPrefixAvx512, EscapeAsciiAvx2, CountControlsAvx512};
      break;
#endif
    default:
      break;
  }
  return {};
}

Unit ChooseUnit() {
  for (Utf8CheckUnit unit : {Utf8CheckUnit::kAvx512, Utf8CheckUnit::kAvx2, Utf8CheckUnit::kSse2})
    if (Unit chosen = UnitFor(unit); chosen.clean_prefix) return chosen;
  return UnitFor(Utf8CheckUnit::kScalar);
}

// Chosen on first use, so that the routine works from static initialisation on.
Unit& ChosenUnit() {
  static Unit chosen = ChooseUnit();
  return chosen;
}

std::size_t CleanPrefix(const Byte* p, std::size_t n) {
  return ChosenUnit().clean_prefix(p, n);
}

// What the repair may write past the end of its room for one step: a vector's bytes passed
// beyond `stop` (three characters each at most), a sequence, and a vector stored whole.
constexpr std::size_t kRepairSlack = 3 * kWidest + 4 + kWidest;

// Repairs and escapes the text from p on into out, until p reaches `stop`; bytes up to `end`
// (the text before its NUL byte) may be read. Returns the end of what was written; each byte p
// passes writes at most three, and p may pass `stop` as kRepairSlack allows for. Plain ASCII
// and control bytes go through the unit's vector escape; from a byte 0x80 on the unit's check
// finds how far the text is clean (up to its next control byte, as a rule), and that run is
// copied whole; only a faulty byte goes through the rules alone.
char* Repair(const Unit& unit, const Byte*& p, const Byte* stop, const Byte* end, char* out) {
  while (p < stop) {
    out = unit.escape_ascii(p, stop, end, out);
    if (p >= stop) break;
    Byte c = *p;
    if (c < 0x80) {  // fewer bytes left than a vector holds
      if (c < 0x20)
        AppendEscaped(out, c);
      else
        *out++ = static_cast<char>(c);
      ++p;
      continue;
    }
    // Checked only up to `stop`: a sequence cut there looks faulty and goes through the rules.
    if (std::size_t clean = unit.clean_prefix(p, static_cast<std::size_t>(stop - p))) {
      std::memcpy(out, p, clean);
      out += clean;
      p += clean;
    } else if (std::size_t length = AcceptedLength(p, end)) {
      std::memcpy(out, p, length);
      out += length;
      p += length;
    } else {
      *out++ = ' ';
      ++p;
    }
  }
  return out;
}

// The most the result of `length` bytes with `controls` control bytes among them can need, with
// room for the vector stores past its end: each control byte grows by at most two characters
// ("#31").
// Each control byte grows by at most two characters ("#31"). A bound beyond what a text holds
// (it would wrap in 32 bits for a long text of control bytes) raises EOutOfMemory before anything
// is written.
std::size_t ResultBound(std::size_t length, std::size_t controls) {
  return CheckedTextSize({length, controls, controls, kRepairSlack});
}

}  // namespace

std::size_t CleanUtf8Prefix(std::string_view text) {
  return CleanPrefix(reinterpret_cast<const Byte*>(text.data()), text.size());
}

bool UseUtf8CheckUnit(Utf8CheckUnit unit) {
  Unit chosen = UnitFor(unit);
  if (chosen.clean_prefix) ChosenUnit() = chosen;
  return chosen.clean_prefix != nullptr;
}

void UseWidestUtf8CheckUnit() {
  ChosenUnit() = ChooseUnit();
}

std::string ValidUTF8String(const std::string& text) {
  const Unit& unit = ChosenUnit();
  auto* begin = reinterpret_cast<const Byte*>(text.data());
  // A NUL byte counts as a fault for the check, so it can only lie after the clean part.
  std::size_t clean = unit.clean_prefix(begin, text.size());
  if (clean == text.size()) return text;
  // One pass over the rest finds where the text ends and how much its escapes add.
  const Byte* end = begin + text.size();
  std::size_t controls = unit.count_controls(begin + clean, end);
  const std::size_t bound = ResultBound(static_cast<std::size_t>(end - begin), controls);
  std::string result;
  result.reserve(bound);
  result.append(text, 0, clean);  // copied, not zero-filled first
  // The rest is repaired a piece at a time into room made just before, so that the room's
  // zero-fill happens in the cache rather than over the whole result ahead of the repair. Each
  // piece of the text is short enough for what is left of the room, even if every byte of it
  // were a control byte; the last room reaches the bound, which holds all that is left.
  constexpr std::size_t kRoom = std::size_t{64} << 10;
  constexpr std::size_t kShortestPiece = 1024;
  const Byte* p = begin + clean;
  while (p < end) {
    std::size_t written = result.size();
    result.resize(std::min(bound, written + kRoom));
    const bool last = result.size() == bound;
    char* out = result.data() + written;
    const char* limit = result.data() + result.size() - kRepairSlack;
    while (p < end) {
      auto fits = static_cast<std::size_t>(limit - out) / 3;
      if (!last && fits < kShortestPiece) break;
      const Byte* stop = last ? end : p + std::min(fits, static_cast<std::size_t>(end - p));
      out = Repair(unit, p, stop, end, out);
    }
    result.resize(static_cast<std::size_t>(out - result.data()));
  }
  return result;
}

}  // namespace platform
