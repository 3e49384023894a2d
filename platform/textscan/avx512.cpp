// The text scans of the AVX-512 unit (F and BW): 64 bytes at a time. Its line-end scan is the
// AVX2 unit's (dispatch.cpp).
#include "platform/textscan/unit_scans.h"

namespace platform::textscan {

#if VANTREL_X86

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
  // A fault lies in a sequence that starts at most three bytes before the first byte flagged.
  auto first = static_cast<std::size_t>(__builtin_ctzll(controls | structure));
  clean = control >= 0 ? std::min(n, at + static_cast<std::size_t>(control))
                       : CleanUpToFault(p, n, at + first, 64 - first);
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

// A block with more control bytes than this is escaped in one pass (EscapeDense16, or in the VBMI
// and VBMI2 units EscapeBlockVbmi and EscapeBlockVbmi2); in one with fewer, as in lines of a few
// dozen bytes, each plain run between them is stored whole.
constexpr int kSparseControls512 = 6;

// Escapes the control bytes of the block at `block` that `controls` flags, out holding the block's
// bytes up to the first of them already; the plain run after each control byte is stored whole
// from the block (a masked load, which stays within it), and each CR LF that `crlfs` flags (at its
// CR) with one store. Returns the end of what counts, up to byte `stop` of the block.
[[VANTREL_AVX512]] inline char* EscapeSparse512(const Byte* block, std::uint64_t controls,
                                                std::uint64_t crlfs, unsigned stop, char* out,
                                                const char* room_end) {
  unsigned from = 0;  // the block's bytes before this are written
  while (controls != 0) {
    auto at = static_cast<unsigned>(__builtin_ctzll(controls));
    out += at - from;  // the plain run, stored with the block or after the control byte before
    controls &= controls - 1;
    if (crlfs >> at & 1) {  // the line end of joined lines
      CheckRoom(out, 8, room_end);
      std::memcpy(out, "#13#10\0", 8);
      out += 6;
      controls &= controls - 1;
      from = at + 2;
    } else {
      AppendEscaped(out, block[at], room_end);
      from = at + 1;
    }
    // The plain run after it, unless a control byte follows at once.
    if (from < 64 && (controls >> from & 1) == 0) {
      CheckRoom(out, 64, room_end);
      _mm512_storeu_si512(out, _mm512_maskz_loadu_epi8(~std::uint64_t{0} >> from, block + from));
    }
  }
  return out + (stop - from);
}

// Escapes the block at `block`, whose bytes `v` holds, all of them below 0x80, and whose control
// bytes `controls` flags (more than kSparseControls512); stores stay before `room_end`.
using DenseBlockEscape = char* (*)(const Byte* block, __m512i v, std::uint64_t controls, char* out,
                                   const char* room_end);

// A block of 64 bytes at a time, stored whole; its control bytes, up to its first byte from 0x80
// on, escaped one by one or, where they are dense, the whole block in one pass by `dense`, the
// caller's own, so that it is inlined there with the caller's units. The last bytes, fewer than a
// block, go through the 256-bit escape.
[[gnu::target("avx512f,avx512bw,popcnt"), gnu::always_inline]] inline char* EscapeAsciiWithDense512(
    DenseBlockEscape dense, const Byte*& p, const Byte* end, char* out, const char* room_end) {
  const __m512i spaces = _mm512_set1_epi8(0x20);
  while (end - p >= 64) {
    __m512i v = _mm512_loadu_si512(p);
    CheckRoom(out, 64, room_end);
    _mm512_storeu_si512(out, v);
    std::uint64_t controls = _mm512_cmplt_epu8_mask(v, spaces);
    std::uint64_t highs = _mm512_movepi8_mask(v);
    if ((controls | highs) == 0) {
      p += 64;
      out += 64;
      continue;
    }
    if (highs == 0 && __builtin_popcountll(controls) > kSparseControls512) {
      out = dense(p, v, controls, out, room_end);
      p += 64;
      continue;
    }
    // Up to the first byte from 0x80 on, which the full rules take.
    unsigned stop = highs != 0 ? static_cast<unsigned>(__builtin_ctzll(highs)) : 64;
    std::uint64_t before_stop = highs != 0 ? (highs & (~highs + 1)) - 1 : ~std::uint64_t{0};
    std::uint64_t crlfs = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')) &
                          _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')) >> 1;
    out = EscapeSparse512(p, controls & before_stop, crlfs, stop, out, room_end);
    p += stop;
    if (stop < 64) return out;
  }
  return EscapeAsciiAvx2(p, end, out, room_end);
}

// The dense block of the AVX-512 unit, 16 bytes at a time (EscapeDense16).
[[VANTREL_AVX512]] inline char* EscapeBlockDense16(const Byte* block, __m512i, std::uint64_t,
                                                   char* out, const char* room_end) {
  for (int i = 0; i < 64; i += 16) out = EscapeDense16(block + i, out, room_end);
  return out;
}

[[gnu::target("avx512f,avx512bw,popcnt")]] char* EscapeAsciiAvx512(const Byte*& p, const Byte* end,
                                                                   char* out,
                                                                   const char* room_end) {
  return EscapeAsciiWithDense512(EscapeBlockDense16, p, end, out, room_end);
}

[[gnu::target("avx512f,avx512bw,popcnt")]] std::size_t CountEscapeGrowthAvx512(const Byte* p,
                                                                               const Byte*& end) {
  const __m512i spaces = _mm512_set1_epi8(0x20), ten = _mm512_set1_epi8(0x0A),
                two_digit_values = _mm512_set1_epi8(0x20 - 0x0A);
  std::size_t growth = 0;
  for (; end - p >= 64; p += 64) {
    __m512i block = _mm512_loadu_si512(p);
    if (_mm512_test_epi8_mask(block, block) != ~std::uint64_t{0}) break;  // a NUL byte
    // One for every control byte, one more for each of 0x0A-0x1F.
    std::uint64_t controls = _mm512_cmplt_epu8_mask(block, spaces);
    std::uint64_t two_digits =
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(block, ten), two_digit_values);
    growth +=
        static_cast<std::size_t>(__builtin_popcountll(controls) + __builtin_popcountll(two_digits));
  }
  return growth + CountEscapeGrowthScalar(p, end);
}

// The line-end marks of 64 bytes.
[[VANTREL_AVX512]] inline std::uint64_t LineEndWord512(const char* block) {
  __m512i v = _mm512_loadu_si512(block);
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(kEndOfText));
}

[[gnu::target("avx512f,avx512bw")]] void MarkLineEndsAvx512(const char* p, std::size_t n,
                                                            std::uint64_t* bits) {
  for (; n >= 64; p += 64, n -= 64) *bits++ = LineEndWord512(p);
  char tail[64];
  if (n != 0) *bits = LineEndWord512(PaddedTail(p, n, tail));
}

// The 64 bytes `k` places from `at` on, zeros standing in for those past `end`.
[[VANTREL_AVX512]] inline __m512i BlockUpTo512(const Byte* at, std::size_t k, const Byte* end) {
  auto left = static_cast<std::size_t>(end - at);
  if (left >= 64 + k) return _mm512_loadu_si512(at + k);
  if (left <= k) return _mm512_setzero_si512();
  return _mm512_maskz_loadu_epi8(~std::uint64_t{0} >> (64 - (left - k)), at + k);
}

// The kinds of the bytes of the block `v`, whose next bytes are in `v1`, `v2` and `v3`: each
// test of a following byte is made only for the leads that need it.
[[VANTREL_AVX512]] inline BlockKinds KindsOf512(__m512i v, __m512i v1, __m512i v2, __m512i v3) {
  // Signed, 0x80-0xBF are the values below -64: from 0xC0 on, no continuation byte.
  const __m512i continuation_end = _mm512_set1_epi8(char(0xC0));
  BlockKinds kinds;
  kinds.ascii = ~_mm512_movepi8_mask(v);
  const __mmask64 lead = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(char(0xC2))),
                                                _mm512_set1_epi8(char(0xF8 - 0xC2)));
  const __mmask64 lead3 = _mm512_mask_cmpge_epu8_mask(lead, v, _mm512_set1_epi8(char(0xE0)));
  const __mmask64 lead4 = _mm512_mask_cmpge_epu8_mask(lead, v, _mm512_set1_epi8(char(0xF0)));
  // 0xE0 and 0xF0 are the leads of these with a low nibble of 0; their second bytes must not be
  // below 0xA0 and 0x90, which are 0x80 - the lead (modulo 256) for both.
  const __mmask64 e0_f0 = _mm512_mask_testn_epi8_mask(lead3, v, _mm512_set1_epi8(0x0F));
  const __mmask64 over_long =
      _mm512_mask_cmplt_epu8_mask(e0_f0, v1, _mm512_sub_epi8(_mm512_set1_epi8(char(0x80)), v));
  kinds.lead = lead;
  kinds.lead3 = lead3;
  kinds.lead4 = lead4;
  // Each lead's following bytes that must be continuation bytes, folded into one by their
  // largest (signed) value.
  __m512i following = _mm512_mask_max_epi8(v1, lead3, v1, v2);
  following = _mm512_mask_max_epi8(following, lead4, following, v3);
  kinds.faulty_leads = _mm512_mask_cmpge_epi8_mask(lead, following, continuation_end) | over_long;
  return kinds;
}

// Repairs the `count` bytes at `at` (all 64 but in the text's last block), loaded with the three
// bytes after each in v1-v3, into out: the bytes it keeps, the others spaces, in one store; only a
// block with control bytes takes more, the unit's `escape` when it is all ASCII, otherwise one
// store for each plain run.
[[VANTREL_AVX512]] inline char* RepairBlock512(AsciiEscape escape, const Byte* at, unsigned count,
                                               __m512i v, __m512i v1, __m512i v2, __m512i v3,
                                               std::uint64_t& carry, char* out,
                                               const char* room_end) {
  const __m512i spaces = _mm512_set1_epi8(0x20);
  const BlockKinds kinds = KindsOf512(v, v1, v2, v3);
  const __m512i repaired = _mm512_mask_mov_epi8(spaces, KeptBytes(kinds, carry), v);
  CheckRoom(out, 64, room_end);
  _mm512_storeu_si512(out, repaired);
  const std::uint64_t controls =
      _mm512_cmplt_epu8_mask(v, spaces) & ~std::uint64_t{0} >> (64 - count);
  if (controls == 0) return out + count;
  if (count == 64 && kinds.ascii == ~std::uint64_t{0})
    return EscapeAsciiRun(escape, at, at + 64, out, room_end);
  Byte padded[128];
  _mm512_storeu_si512(padded, repaired);
  _mm512_storeu_si512(padded + 64, spaces);
  return EscapeControlsOfBlock(padded, controls, count, out, room_end);
}

// The blocks from `at` on that hold bytes from 0x80 on and no control bytes, as text with bad
// bytes does: kept bytes and spaces in one store each. Stops at the first block that needs more,
// or where fewer than 64 + 3 bytes are left, and returns where; nothing in the loop calls out, so
// its constants stay in registers.
[[VANTREL_AVX512]] inline const Byte* RepairPlainBlocks512(const Byte* at, const Byte* end,
                                                           std::uint64_t& carry, char*& out,
                                                           const char* room_end) {
  const __m512i spaces = _mm512_set1_epi8(0x20);
  for (; end - at >= 64 + 3; at += 64) {
    const __m512i v = _mm512_loadu_si512(at);
    const BlockKinds kinds = KindsOf512(v, _mm512_loadu_si512(at + 1), _mm512_loadu_si512(at + 2),
                                        _mm512_loadu_si512(at + 3));
    if (kinds.ascii == ~std::uint64_t{0} || _mm512_cmplt_epu8_mask(v, spaces) != 0) break;
    CheckRoom(out, 64, room_end);
    _mm512_storeu_si512(out, _mm512_mask_mov_epi8(spaces, KeptBytes(kinds, carry), v));
    out += 64;
  }
  return at;
}

// A block at a time, with loads one, two and three bytes on for the bytes after each, and ASCII
// through the unit's `escape`; the last blocks loaded with masks.
[[VANTREL_AVX512]] inline char* RepairWithEscape512(AsciiEscape escape, const Byte*& p,
                                                    const Byte* end, char* out,
                                                    const char* room_end) {
  const Byte* at = p;  // kept in a register: the stores to out could alias p
  std::uint64_t carry = 0;
  while ((at = RepairPlainBlocks512(at, end, carry, out, room_end)), end - at >= 64 + 3) {
    const __m512i v = _mm512_loadu_si512(at);
    if (_mm512_movepi8_mask(v) == 0) {
      // Plain ASCII and control bytes, as in lines joined by CR LF, at the escape's own pace. It
      // stops at the first byte from 0x80 on, which may be a continuation or a bad byte; no
      // sequence carries past the ASCII byte before it, so the carry starts again from none.
      const Byte* escaped = at;
      out = escape(escaped, end, out, room_end);
      carry = 0;
      if (escaped != at) {
        at = escaped;
        continue;
      }
    }
    out = RepairBlock512(escape, at, 64, v, _mm512_loadu_si512(at + 1), _mm512_loadu_si512(at + 2),
                         _mm512_loadu_si512(at + 3), carry, out, room_end);
    at += 64;
  }
  for (unsigned count; at < end; at += count) {
    count = static_cast<unsigned>(std::min<std::size_t>(end - at, 64));
    out = RepairBlock512(escape, at, count, BlockUpTo512(at, 0, end), BlockUpTo512(at, 1, end),
                         BlockUpTo512(at, 2, end), BlockUpTo512(at, 3, end), carry, out, room_end);
  }
  p = at;
  return out;
}

[[gnu::target("avx512f,avx512bw,popcnt")]] char* RepairAvx512(const Byte*& p, const Byte* end,
                                                              char* out, const char* room_end) {
  return RepairWithEscape512(EscapeAsciiAvx512, p, end, out, room_end);
}

#if VANTREL_X86_64

// The escape of the AVX-512 unit on CPUs with its byte permutes (VBMI): a block of 64 bytes dense
// with control bytes is escaped in one pass without a loop over them. Each group of 16 bytes
// writes its 16 to 48 characters with one 64-byte store, permuted from three vectors of the block:
// each byte's first character (the byte itself, or "#" for a control byte), its first digit and
// its second digit. The permutes' index says, for each character written, which byte of the block
// it comes from: a prefix count of the places where each byte's characters start, which BMI2's
// bit deposit and extract give at once. Only in x86-64 builds: the 64-bit bit deposit and extract
// are not there in 32-bit code.
#define VANTREL_AVX512_VBMI \
  gnu::target("avx512f,avx512bw,avx512dq,avx512vbmi,bmi2,popcnt"), gnu::always_inline

// The digits of each control byte's escape, by its value (the permute takes the low six bits of
// each byte): the first ("1" of "#1", "3" of "#31") and the second, which only two-digit ones
// have.
struct EscapeDigits {
  alignas(64) char first[64];
  alignas(64) char second[64];
};
constexpr EscapeDigits kEscapeDigits = [] {
  EscapeDigits digits{};
  for (int c = 0; c < 64; ++c) {
    digits.first[c] = static_cast<char>('0' + (c < 10 ? c : c / 10 % 10));
    digits.second[c] = static_cast<char>('0' + c % 10);
  }
  return digits;
}();

// Permute indexes: each word's last byte, gathered into the bytes of every word; and for byte i,
// byte i / 8.
constexpr auto kWordEnds = [] {
  std::array<Byte, 64> index{};
  for (int i = 0; i < 64; ++i)
    index[static_cast<std::size_t>(i)] = static_cast<Byte>(8 * (i % 8) + 7);
  return index;
}();
constexpr auto kWordOfEach = [] {
  std::array<Byte, 64> index{};
  for (int i = 0; i < 64; ++i) index[static_cast<std::size_t>(i)] = static_cast<Byte>(i / 8);
  return index;
}();

// What each start of a character counts for in group g's count of the starts up to a character:
// one, and the first the place of the group's first byte in the block, so that the count is the
// place in the block of the byte the character comes from.
constexpr auto kGroupStarts = [] {
  std::array<std::array<Byte, 64>, 4> starts{};
  for (std::size_t group = 0; group < 4; ++group) {
    starts[group].fill(1);
    starts[group][0] = static_cast<Byte>(16 * group);
  }
  return starts;
}();

// The bytes of `table` that `index` picks. The zero-masked form with every byte selected is the
// plain one without the undefined source operand the compiler warns about.
[[VANTREL_AVX512_VBMI]] inline __m512i PermuteBytes(__m512i index, __m512i table) {
  return _mm512_maskz_permutexvar_epi8(~std::uint64_t{0}, index, table);
}

// The three characters each byte of a block may write.
struct BlockCharacters {
  __m512i first, first_digit, second_digit;
};

// Four places for each byte of a group of 16: its first character, first digit, second digit, and
// one never used. The places the bytes fill, for the group's control bytes and two-digit control
// bytes flagged in the low 16 bits of `controls` and `two_digits`; their order is that of the
// characters written.
constexpr std::uint64_t kFirsts = 0x1111111111111111u;
[[VANTREL_AVX512_VBMI]] inline std::uint64_t KeptPlaces(std::uint64_t controls,
                                                        std::uint64_t two_digits) {
  return kFirsts | _pdep_u64(controls, kFirsts << 1) | _pdep_u64(two_digits, kFirsts << 2);
}

// Escapes the 16 bytes of group `group` of the block, whose control bytes and two-digit control
// bytes are flagged in the low 16 bits of `controls` and `two_digits`, to out; stores 64 bytes,
// the characters of the group first.
[[VANTREL_AVX512_VBMI]] inline char* EscapeGroupVbmi(unsigned group, std::uint64_t controls,
                                                     std::uint64_t two_digits,
                                                     const BlockCharacters& characters, char* out,
                                                     const char* room_end) {
  const std::uint64_t kept = KeptPlaces(controls, two_digits);
  // A bit for each character written that is the first of its byte.
  const std::uint64_t starts = _pext_u64(kFirsts, kept);
  // The byte each character comes from: the starts up to it (kGroupStarts), counted within its
  // 8-byte word (the word's bytes times 0x0101...: byte j of the product adds bytes 0 to j) and
  // in the words before (the words' counts side by side in one word, times 0x0101... << 8).
  const __m512i ones = _mm512_set1_epi64(0x0101010101010101);
  const __m512i within_word =
      _mm512_mullo_epi64(_mm512_maskz_loadu_epi8(starts, kGroupStarts[group].data()), ones);
  const __m512i word_counts = PermuteBytes(_mm512_loadu_si512(kWordEnds.data()), within_word);
  const __m512i before_word =
      PermuteBytes(_mm512_loadu_si512(kWordOfEach.data()),
                   _mm512_mullo_epi64(word_counts, _mm512_slli_epi64(ones, 8)));
  const __m512i source = _mm512_add_epi8(within_word, before_word);
  // Each character is a second digit unless it follows a byte's first character (a first digit)
  // or is one: three permutes, each later one over the one before where its mask says.
  __m512i text = PermuteBytes(source, characters.second_digit);
  text = _mm512_mask_permutexvar_epi8(text, starts << 1, source, characters.first_digit);
  text = _mm512_mask_permutexvar_epi8(text, starts, source, characters.first);
  CheckRoom(out, 64, room_end);
  _mm512_storeu_si512(out, text);
  return out + __builtin_popcountll(kept);
}

// Escapes the block `v`, whose control bytes `controls` flags, all of its bytes below 0x80; stores
// reach at most 48 bytes past what counts.
[[VANTREL_AVX512_VBMI]] inline char* EscapeBlockVbmi(const Byte*, __m512i v, std::uint64_t controls,
                                                     char* out, const char* room_end) {
  const std::uint64_t two_digits = controls & _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(10));
  const BlockCharacters characters = {_mm512_mask_mov_epi8(v, controls, _mm512_set1_epi8('#')),
                                      PermuteBytes(v, _mm512_load_si512(kEscapeDigits.first)),
                                      PermuteBytes(v, _mm512_load_si512(kEscapeDigits.second))};
  for (unsigned group = 0; group < 4; ++group)
    out = EscapeGroupVbmi(group, controls >> 16 * group, two_digits >> 16 * group, characters, out,
                          room_end);
  return out;
}

// The AVX-512 escape, with each block of ASCII dense with control bytes escaped by
// EscapeBlockVbmi.
[[gnu::target("avx512f,avx512bw,avx512dq,avx512vbmi,bmi2,popcnt")]] char* EscapeAsciiAvx512Vbmi(
    const Byte*& p, const Byte* end, char* out, const char* room_end) {
  return EscapeAsciiWithDense512(EscapeBlockVbmi, p, end, out, room_end);
}

// The AVX-512 repair, with the escape above for its ASCII.
[[gnu::target("avx512f,avx512bw,avx512dq,avx512vbmi,bmi2,popcnt")]] char* RepairAvx512Vbmi(
    const Byte*& p, const Byte* end, char* out, const char* room_end) {
  return RepairWithEscape512(EscapeAsciiAvx512Vbmi, p, end, out, room_end);
}

// The same on CPUs with VBMI2's byte compress as well: each group of 16 bytes spreads its bytes
// to four places each (EscapeGroupVbmi's), puts in each place the character it would hold, and
// compresses the places kept into the characters written, with no count of where each starts.
#define VANTREL_AVX512_VBMI2_TARGET "avx512f,avx512bw,avx512dq,avx512vbmi,avx512vbmi2,bmi2,popcnt"
#define VANTREL_AVX512_VBMI2 gnu::target(VANTREL_AVX512_VBMI2_TARGET), gnu::always_inline

// For group g, the permute index that spreads byte i of the group to places 4i to 4i + 3: its
// first character (from the first table) to the first, the byte itself (from the second) to the
// others.
constexpr auto kSpreadGroups = [] {
  std::array<std::array<Byte, 64>, 4> index{};
  for (std::size_t group = 0; group < 4; ++group)
    for (std::size_t place = 0; place < 64; ++place)
      index[group][place] = static_cast<Byte>((place % 4 == 0 ? 0 : 64) + 16 * group + place / 4);
  return index;
}();

// A control byte's digits, by the key its places hold: its value in the place of its first digit,
// and its value with kSecondDigitBit's 0x20 in that of its second.
constexpr std::uint64_t kDigitPlaces = kFirsts << 1 | kFirsts << 2;
constexpr std::uint64_t kSecondDigitBit = std::uint64_t{0x20} << 16;  // in each 4-byte place set
constexpr auto kDigitsByPlace = [] {
  std::array<char, 64> digits{};
  for (std::size_t c = 0; c < 32; ++c) {
    digits[c] = kEscapeDigits.first[c];
    digits[32 + c] = kEscapeDigits.second[c];
  }
  return digits;
}();

// Escapes the 16 bytes of group `group` of the block to out, as EscapeGroupVbmi does; `first`
// holds each byte's first character, `v` the bytes.
[[VANTREL_AVX512_VBMI2]] inline char* EscapeGroupVbmi2(unsigned group, std::uint64_t controls,
                                                       std::uint64_t two_digits, __m512i first,
                                                       __m512i v, char* out, const char* room_end) {
  const std::uint64_t kept = KeptPlaces(controls, two_digits);
  const __m512i spread =
      _mm512_permutex2var_epi8(first, _mm512_loadu_si512(kSpreadGroups[group].data()), v);
  const __m512i keys =
      _mm512_or_si512(spread, _mm512_set1_epi32(static_cast<int>(kSecondDigitBit)));
  const __m512i places = _mm512_mask_permutexvar_epi8(spread, kDigitPlaces, keys,
                                                      _mm512_loadu_si512(kDigitsByPlace.data()));
  CheckRoom(out, 64, room_end);
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, places));
  return out + __builtin_popcountll(kept);
}

// Escapes the block `v` as EscapeBlockVbmi does, a group at a time by EscapeGroupVbmi2.
[[VANTREL_AVX512_VBMI2]] inline char* EscapeBlockVbmi2(const Byte*, __m512i v,
                                                       std::uint64_t controls, char* out,
                                                       const char* room_end) {
  const std::uint64_t two_digits = controls & _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(10));
  const __m512i first = _mm512_mask_mov_epi8(v, controls, _mm512_set1_epi8('#'));
#pragma GCC unroll 4
  for (unsigned group = 0; group < 4; ++group)
    out = EscapeGroupVbmi2(group, controls >> 16 * group, two_digits >> 16 * group, first, v, out,
                           room_end);
  return out;
}

[[gnu::target(VANTREL_AVX512_VBMI2_TARGET)]] char* EscapeAsciiAvx512Vbmi2(const Byte*& p,
                                                                          const Byte* end,
                                                                          char* out,
                                                                          const char* room_end) {
  return EscapeAsciiWithDense512(EscapeBlockVbmi2, p, end, out, room_end);
}

[[gnu::target(VANTREL_AVX512_VBMI2_TARGET)]] char* RepairAvx512Vbmi2(const Byte*& p,
                                                                     const Byte* end, char* out,
                                                                     const char* room_end) {
  return RepairWithEscape512(EscapeAsciiAvx512Vbmi2, p, end, out, room_end);
}

#endif  // VANTREL_X86_64

#endif  // VANTREL_X86

}  // namespace platform::textscan
