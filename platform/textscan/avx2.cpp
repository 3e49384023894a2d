// The text scans of the AVX2 unit: 32 bytes at a time.
#include "platform/textscan/unit_scans.h"

namespace platform::textscan {

#if VANTREL_X86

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
      if (carried) return CleanUpToFault(p, n, at, 32);
      std::uint64_t control_bits = NonZeroBytes(controls), structure_bits = NonZeroBytes(structure);
      int control = FirstControlBeforeAnyFault(control_bits, structure_bits);
      if (control >= 0) return at + static_cast<std::size_t>(control);
      // A fault lies in a sequence that starts at most three bytes before the first byte flagged.
      auto first = static_cast<std::size_t>(__builtin_ctzll(control_bits | structure_bits));
      return CleanUpToFault(p, n, at + first, 32 - first);
    }
    previous = input;
  }
  return CleanWithTail(p, n, at, !_mm256_testz_si256(unfinished, unfinished));
}

// A block with more control bytes than this is escaped whole in one pass; one with fewer a run
// at a time, each plain run stored whole: the lines of a text end every few dozen bytes.
constexpr int kSparseControls = 3;

// Vector at a time; a block of plain bytes is stored whole, one dense with control bytes escaped
// in one pass, and in one with a few the plain runs between them are each stored whole.
[[gnu::target("avx2")]] char* EscapeAsciiAvx2(const Byte*& p, const Byte* end, char* out,
                                              const char* room_end) {
  const __m256i spaces = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    CheckRoom(out, 32, room_end);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    auto special = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(spaces, v)));
    if (special == 0) {
      p += 32;
      out += 32;
      continue;
    }
    if (_mm256_movemask_epi8(v) == 0 && __builtin_popcount(special) > kSparseControls) {
      out = EscapeDense16(p, out, room_end);
      out = EscapeDense16(p + 16, out, room_end);
      p += 32;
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

[[gnu::target("avx2")]] std::size_t CountEscapeGrowthAvx2(const Byte* p, const Byte*& end) {
  const __m256i top = _mm256_set1_epi8(0x1F), zero = _mm256_setzero_si256();
  const __m256i ten = _mm256_set1_epi8(0x0A), top_less_ten = _mm256_set1_epi8(0x1F - 0x0A);
  // Byte counters grow by at most two a block and are added up before they can overflow.
  constexpr int kRounds = 255 / 2;
  std::size_t growth = 0;
  while (end - p >= 32) {
    __m256i counters = zero;
    int rounds = 0;
    for (; rounds < kRounds && end - p >= 32; ++rounds, p += 32) {
      __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      if (!_mm256_testz_si256(_mm256_cmpeq_epi8(block, zero), _mm256_cmpeq_epi8(block, zero)))
        break;
      // Unsigned "at most", as min(x, limit) == x: one for every control byte, one more for
      // each of 0x0A-0x1F.
      __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(block, top), block);
      __m256i shifted = _mm256_sub_epi8(block, ten);
      __m256i two_digits = _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, top_less_ten), shifted);
      counters = _mm256_sub_epi8(_mm256_sub_epi8(counters, control), two_digits);
    }
    __m256i sums = _mm256_sad_epu8(counters, zero);
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    growth += static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    if (rounds < kRounds) break;  // a NUL byte, or the tail
  }
  return growth + CountEscapeGrowthScalar(p, end);
}

// The first LF, CR or end-of-text mark, 32 bytes at a time.
[[gnu::target("avx2")]] const char* FindLineEndAvx2(const char* p, const char* end) {
  const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'),
                eot = _mm256_set1_epi8(kEndOfText);
  for (; end - p >= 32; p += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hits =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)),
                        _mm256_cmpeq_epi8(v, eot));
    if (int mask = _mm256_movemask_epi8(hits))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return FindLineEndSse2(p, end);
}

// The line-end marks of 64 bytes.
[[VANTREL_AVX2]] inline std::uint64_t LineEndWordAvx2(const char* block) {
  const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'),
                eot = _mm256_set1_epi8(kEndOfText);
  std::uint64_t word = 0;
  for (int i = 0; i < 2; ++i) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * i));
    __m256i hits =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)),
                        _mm256_cmpeq_epi8(v, eot));
    word |= std::uint64_t{static_cast<unsigned>(_mm256_movemask_epi8(hits))} << (32 * i);
  }
  return word;
}

[[gnu::target("avx2")]] void MarkLineEndsAvx2(const char* p, std::size_t n, std::uint64_t* bits) {
  for (; n >= 64; p += 64, n -= 64) *bits++ = LineEndWordAvx2(p);
  char tail[64];
  if (n != 0) *bits = LineEndWordAvx2(PaddedTail(p, n, tail));
}

// The repair's blocks are of 64 bytes here too, as two vectors, so that their kinds fill the
// same 64-bit masks as in the 512-bit unit.
struct Block64 {
  __m256i low, high;
};

[[VANTREL_AVX2]] inline Block64 Load64(const Byte* at) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32))};
}

// A bit for each byte of the block whose top bit is set.
[[VANTREL_AVX2]] inline std::uint64_t TopBits(__m256i low, __m256i high) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

// A bit for each byte below `c` in signed order (0x80-0xFF below 0x00).
[[VANTREL_AVX2]] inline std::uint64_t SignedBelow(Block64 b, char c) {
  const __m256i limit = _mm256_set1_epi8(c);
  return TopBits(_mm256_cmpgt_epi8(limit, b.low), _mm256_cmpgt_epi8(limit, b.high));
}

// A bit for each byte from `low` to 0xF7: moved so that they become the lowest signed values.
[[VANTREL_AVX2]] inline std::uint64_t LeadsFrom(Block64 b, int low) {
  const __m256i shift = _mm256_set1_epi8(static_cast<char>(0x80 - low));
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(0x80 + (0xF8 - low)));
  return TopBits(_mm256_cmpgt_epi8(limit, _mm256_add_epi8(b.low, shift)),
                 _mm256_cmpgt_epi8(limit, _mm256_add_epi8(b.high, shift)));
}

[[VANTREL_AVX2]] inline std::uint64_t Equal(Block64 b, char c) {
  const __m256i value = _mm256_set1_epi8(c);
  return TopBits(_mm256_cmpeq_epi8(b.low, value), _mm256_cmpeq_epi8(b.high, value));
}

[[VANTREL_AVX2]] inline BlockKinds KindsOf(Block64 v, Block64 v1, Block64 v2, Block64 v3) {
  BlockKinds kinds;
  kinds.ascii = ~TopBits(v.low, v.high);
  kinds.lead = LeadsFrom(v, 0xC2);
  kinds.lead3 = LeadsFrom(v, 0xE0);
  kinds.lead4 = LeadsFrom(v, 0xF0);
  // Signed, 0x80-0xBF are the values below -64, 0x80-0x9F those below -96 and 0x80-0x8F those
  // below -112.
  const std::uint64_t over_long = (Equal(v, char(0xE0)) & SignedBelow(v1, char(0xA0))) |
                                  (Equal(v, char(0xF0)) & SignedBelow(v1, char(0x90)));
  kinds.faulty_leads = ~SignedBelow(v1, char(0xC0)) | (kinds.lead3 & ~SignedBelow(v2, char(0xC0))) |
                       (kinds.lead4 & ~SignedBelow(v3, char(0xC0))) | over_long;
  return kinds;
}

// A byte of all ones for each bit of `bits`.
[[VANTREL_AVX2]] inline __m256i BytesOfBits(std::uint32_t bits) {
  const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
  const __m256i spread =
      _mm256_setr_epi64x(0, 0x0101010101010101, 0x0202020202020202, 0x0303030303030303);
  const __m256i spread_bits =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), spread);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread_bits, bit_of_byte), bit_of_byte);
}

// As in the 512-bit unit (RepairBlock512), with blends for its masked moves.
[[VANTREL_AVX2]] inline char* RepairBlock(const Byte* at, unsigned count, std::uint64_t& carry,
                                          char* out, const char* room_end) {
  const __m256i spaces = _mm256_set1_epi8(0x20);
  const Block64 v = Load64(at);
  const BlockKinds kinds = KindsOf(v, Load64(at + 1), Load64(at + 2), Load64(at + 3));
  const std::uint64_t kept = KeptBytes(kinds, carry);
  const Block64 repaired = {
      _mm256_blendv_epi8(spaces, v.low, BytesOfBits(static_cast<std::uint32_t>(kept))),
      _mm256_blendv_epi8(spaces, v.high, BytesOfBits(static_cast<std::uint32_t>(kept >> 32)))};
  CheckRoom(out, 64, room_end);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), repaired.low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), repaired.high);
  const std::uint64_t controls =
      SignedBelow(v, 0x20) & kinds.ascii & ~std::uint64_t{0} >> (64 - count);
  if (controls == 0) return out + count;
  if (count == 64 && kinds.ascii == ~std::uint64_t{0})
    return EscapeAsciiRun(EscapeAsciiAvx2, at, at + 64, out, room_end);
  Byte padded[128] = {};
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(padded), repaired.low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(padded + 32), repaired.high);
  return EscapeControlsOfBlock(padded, controls, count, out, room_end);
}

// A block at a time, with loads one, two and three bytes on for the bytes after each, and ASCII
// through the escape; the last blocks from a copy, zeros standing in for the bytes past the end.
[[gnu::target("avx2")]] char* RepairAvx2(const Byte*& p, const Byte* end, char* out,
                                         const char* room_end) {
  const Byte* at = p;  // kept in a register: the stores to out could alias p
  std::uint64_t carry = 0;
  while (end - at >= 64 + 3) {
    const Block64 block = Load64(at);
    if (TopBits(block.low, block.high) == 0) {  // ASCII, as in RepairAvx512
      const Byte* escaped = at;
      out = EscapeAsciiAvx2(escaped, end, out, room_end);
      carry = 0;
      if (escaped != at) {
        at = escaped;
        continue;
      }
    }
    out = RepairBlock(at, 64, carry, out, room_end);
    at += 64;
  }
  Byte tail[2 * 64 + 3] = {};
  const auto left = static_cast<std::size_t>(end - at);
  if (left != 0) std::memcpy(tail, at, left);
  for (std::size_t done = 0; done < left; done += 64)
    out = RepairBlock(tail + done, static_cast<unsigned>(std::min<std::size_t>(left - done, 64)),
                      carry, out, room_end);
  p = end;
  return out;
}

#endif  // VANTREL_X86

}  // namespace platform::textscan
