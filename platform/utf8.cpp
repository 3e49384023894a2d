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

[[gnu::target("avx2")]] std::size_t CleanPrefixAvx2(const Byte* p, std::size_t n) {
  const __m256i spaces = _mm256_set1_epi8(0x20);
  __m256i previous = _mm256_setzero_si256();
  __m256i unfinished = _mm256_setzero_si256();
  std::size_t at = 0;
  for (; n - at >= 32; at += 32) {
    __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    __m256i faults = _mm256_subs_epu8(spaces, input);  // control bytes and NUL
    if (_mm256_movemask_epi8(input) == 0) {
      // Plain ASCII cannot finish what the block before began.
      faults = _mm256_or_si256(faults, unfinished);
      unfinished = _mm256_setzero_si256();
    } else {
      faults = _mm256_or_si256(faults, BlockFaults(input, previous));
      unfinished = Unfinished(input);
    }
    if (!_mm256_testz_si256(faults, faults)) return CleanUpToFault(p, n, at, 32);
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

// Four blocks at a time, with one test for the faults of all four: the fault is then found from
// the first of them on. A group of plain ASCII needs only the test for control bytes.
[[gnu::target("avx512f,avx512bw")]] std::size_t CleanPrefixAvx512(const Byte* p, std::size_t n) {
  constexpr std::size_t kGroup = 4 * 64;
  const __m512i spaces = _mm512_set1_epi8(0x20);
  __m512i previous = _mm512_setzero_si512();
  __m512i unfinished = _mm512_setzero_si512();
  std::size_t at = 0;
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
    if (_mm512_test_epi8_mask(faults, faults) != 0) return CleanUpToFault(p, n, at, kGroup);
    previous = in3;
  }
  return CleanWithTail(p, n, at, _mm512_test_epi8_mask(unfinished, unfinished) != 0);
}

#endif  // VANTREL_X86

using CleanPrefixFunction = std::size_t (*)(const Byte*, std::size_t);

// The check for a vector unit, or null where this CPU or build has none.
CleanPrefixFunction CleanPrefixFor(Utf8CheckUnit unit) {
  switch (unit) {
    case Utf8CheckUnit::kScalar:
      return CleanPrefixScalar;
#if VANTREL_X86
    case Utf8CheckUnit::kSse2:
      return CpuHasSse2() ? CleanPrefixSse2 : nullptr;
    case Utf8CheckUnit::kAvx2:
      return CpuHasAvx2() ? CleanPrefixAvx2 : nullptr;
    case Utf8CheckUnit::kAvx512:
      return CpuHasAvx512() ? CleanPrefixAvx512 : nullptr;
#endif
    default:
      return nullptr;
  }
}

CleanPrefixFunction ChooseCleanPrefix() {
  for (Utf8CheckUnit unit : {Utf8CheckUnit::kAvx512, Utf8CheckUnit::kAvx2, Utf8CheckUnit::kSse2})
    if (CleanPrefixFunction check = CleanPrefixFor(unit)) return check;
  return CleanPrefixScalar;
}

// Chosen on first use, so that the routine works from static initialisation on.
CleanPrefixFunction& ChosenCleanPrefix() {
  static CleanPrefixFunction chosen = ChooseCleanPrefix();
  return chosen;
}

std::size_t CleanPrefix(const Byte* p, std::size_t n) {
  return ChosenCleanPrefix()(p, n);
}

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
void AppendEscaped(char*& out, Byte control) {
  const Escape& escape = kEscapes[control];
  std::memcpy(out, escape.text, 4);
  out += escape.length;
}

#if VANTREL_X86

// Counts the bytes below 0x20 sixteen at a time, moving p past what it counted.
[[gnu::target("sse2")]] std::size_t CountControlsSse2(const Byte*& p, const Byte* end) {
  const __m128i top = _mm_set1_epi8(0x1F), ones = _mm_set1_epi8(1), zero = _mm_setzero_si128();
  __m128i sums = zero;
  for (; end - p >= 16; p += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "below 0x20": the minimum with 0x1F leaves such a byte as it is. The sum of
    // absolute differences adds up the resulting ones.
    __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(block, top), block);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(below, ones), zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
  return static_cast<std::size_t>(lanes[0] + lanes[1]);
}

// Escapes sixteen bytes of ASCII that hold control bytes: the control bytes are found with a
// vector compare, and the runs between them are moved with sixteen-byte stores that may write
// past the run (the output has room for that; the next store or the final size covers it).
// Needs 32 readable bytes at p. False, writing nothing, when the block holds a byte from 0x80 on:
// that block needs the full rules.
[[gnu::target("sse2")]] bool EscapeAscii16(const Byte*& p, char*& out) {
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (_mm_movemask_epi8(block) != 0) return false;
  unsigned controls =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20))));
  unsigned at = 0;
  while (controls != 0) {
    unsigned control = static_cast<unsigned>(__builtin_ctz(controls));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
    out += control - at;
    AppendEscaped(out, p[control]);
    at = control + 1;
    controls &= controls - 1;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
  out += 16 - at;
  p += 16;
  return true;
}

#endif

// The number of bytes below 0x20 in [p, end).
std::size_t CountControls(const Byte* p, const Byte* end) {
  std::size_t count = 0;
#if VANTREL_X86
  if (CpuHasSse2()) count = CountControlsSse2(p, end);
#endif
  for (; p != end; ++p) count += *p < 0x20;
  return count;
}

// Repairs and escapes the text from p (at first a fault) on into out, until p reaches `stop`;
// bytes up to `end` may be read. Returns the end of what was written; p may move up to 15 bytes
// and a sequence past `stop`, and each byte it passes writes at most three. Clean stretches are
// copied whole; around faults the bytes go through the rules one by one, until a run of plain
// ASCII suggests that the vector check pays again.
char* Repair(const Byte*& p, const Byte* stop, const Byte* end, char* out) {
  constexpr int kPlainRunForVector = 32;
#if VANTREL_X86
  const bool sse2 = CpuHasSse2();
#endif
  while (p < stop) {
    for (int plain_run = 0; p < stop && plain_run < kPlainRunForVector;) {
#if VANTREL_X86
      // Text that is ASCII apart from its control bytes (lines joined by CR LF, tabs) is
      // escaped sixteen bytes at a time.
      if (sse2 && end - p >= 32 && EscapeAscii16(p, out)) continue;
#endif
      Byte c = *p;
      if (c >= 0x20 && c < 0x80) {
        *out++ = static_cast<char>(c);
        ++p;
        ++plain_run;
        continue;
      }
      plain_run = 0;
      if (c < 0x20) {
        AppendEscaped(out, c);
        ++p;
      } else if (std::size_t length = AcceptedLength(p, end)) {
        std::memcpy(out, p, length);
        out += length;
        p += length;
      } else {
        *out++ = ' ';
        ++p;
      }
    }
    if (p >= stop) break;
    // Checked only up to `stop`: a sequence cut there looks faulty and goes through the rules.
    std::size_t clean = CleanPrefix(p, static_cast<std::size_t>(stop - p));
    std::memcpy(out, p, clean);
    out += clean;
    p += clean;
  }
  return out;
}

}  // namespace

std::size_t CleanUtf8Prefix(std::string_view text) {
  return CleanPrefix(reinterpret_cast<const Byte*>(text.data()), text.size());
}

bool UseUtf8CheckUnit(Utf8CheckUnit unit) {
  CleanPrefixFunction check = CleanPrefixFor(unit);
  if (check) ChosenCleanPrefix() = check;
  return check != nullptr;
}

void UseWidestUtf8CheckUnit() {
  ChosenCleanPrefix() = ChooseCleanPrefix();
}

std::string ValidUTF8String(const std::string& text) {
  auto* begin = reinterpret_cast<const Byte*>(text.data());
  // A NUL byte counts as a fault for the check, so it can only lie after the clean part.
  std::size_t clean = CleanPrefix(begin, text.size());
  if (clean == text.size()) return text;
  auto* nul = static_cast<const Byte*>(std::memchr(begin + clean, 0, text.size() - clean));
  std::size_t length = nul ? static_cast<std::size_t>(nul - begin) : text.size();

  // The clean part is copied as it is; each control byte after it grows by at most two
  // characters ("#31"); the vector escape may store up to 16 bytes beyond what it keeps. A bound
  // beyond what a text holds (it would wrap in 32 bits for a long text of control bytes) raises
  // EOutOfMemory before anything is written.
  std::size_t controls = CountControls(begin + clean, begin + length);
  std::size_t bound = CheckedTextSize({length, controls, controls, 16});
  std::string result;
  result.reserve(bound);
  result.append(text, 0, clean);  // copied, not zero-filled first
  // The rest is repaired a segment at a time into room made just before, so that the room's
  // zero-fill happens in the cache rather than over the whole result ahead of the repair.
  constexpr std::size_t kSegment = std::size_t{64} << 10;
  const Byte* p = begin + clean;
  const Byte* const end = begin + length;
  while (p < end) {
    std::size_t written = result.size();
    std::size_t take = std::min<std::size_t>(kSegment, static_cast<std::size_t>(end - p));
    // Room for the segment with its escapes, and for what the repair may pass beyond its end.
    std::size_t room = take + 2 * CountControls(p, p + take) + 3 * 32;
    result.resize(std::min(bound, written + room));
    char* out = Repair(p, p + take, end, result.data() + written);
    result.resize(static_cast<std::size_t>(out - result.data()));
  }
  return result;
}

}  // namespace platform
