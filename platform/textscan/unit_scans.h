// The text scans of each vector unit, one source file per unit (scalar.cpp, sse2.cpp, avx2.cpp,
// avx512.cpp), and the scalar rules they share. Only dispatch.cpp, which puts each unit's scans in
// a table, and the UTF-8 routine use this header.
//
// A unit's routines carry the target attribute of that unit rather than being compiled with its
// flags: every inline function of a header would otherwise be compiled with those flags too, and
// the linker may keep that copy for the whole program, which then fails on a CPU without the unit.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/textscan/dispatch.h"

namespace platform::textscan {

using Byte = unsigned char;

// Each unit's scans. The names say the unit: Scalar, Sse2, Avx2, Avx512, and Avx512Vbmi and
// Avx512Vbmi2 where those differ from Avx512's.
// The clean prefix of [p, p + n): the longest run of whole accepted sequences without a byte
// below 0x20. `p` is at the start of a sequence.
std::size_t CleanPrefixScalar(const Byte* p, std::size_t n);
// The escape of ASCII text: from p on, plain bytes are copied and control bytes escaped until a
// byte from 0x80 on (left for the full rules), or until fewer than a vector's bytes are left
// before `end`. Each unit moves a block at a time: a block of plain bytes is stored whole, and in
// one with control bytes they are escaped in the same pass, one plain run at a time or, in the
// AVX2 and AVX-512 units where they are dense, a group of four bytes at a time (EscapeDense16),
// or with AVX-512's byte permutes (VBMI) a group of 16 (EscapeBlockVbmi, or EscapeBlockVbmi2 with
// VBMI2's byte compress). Stores stay before
// `room_end`.
char* EscapeAsciiScalar(const Byte*& p, const Byte* end, char* out, const char* room_end);
// One of the units' escapes, for the repairs that take the escape of their unit.
using AsciiEscape = char* (*)(const Byte*& p, const Byte* end, char* out, const char* room_end);
// The characters that the escapes of the control bytes in [p, end) add to the text: one for each
// byte 0x01-0x09 ("#9"), two for each byte 0x0A-0x1F ("#31"); and where the first NUL byte lies
// (end when there is none): the count stops there, as the text does.
std::size_t CountEscapeGrowthScalar(const Byte* p, const Byte*& end);
// The first LF, CR or end-of-text mark in [begin, end), or end.
const char* FindLineEndScalar(const char* begin, const char* end);
// A bit for each byte of [p, p + n) that is an LF, CR or end-of-text mark, 64 bytes to a word of
// `bits` (bit i of word w for byte 64 w + i); the bits past n in the last word are clear.
void MarkLineEndsScalar(const char* p, std::size_t n, std::uint64_t* bits);
// The tally of an ASCII run (dispatch.h), in ascii_tally.cpp for every unit that has one.
const Byte* TallyAsciiScalar(const Byte* p, const Byte* end, AsciiTally& tally);
// The one-pass repair of a text from p, the start of a sequence that no sequence before it
// reaches past, to `end`, the text's end (its first NUL, or its size): each byte that lies in no
// accepted sequence becomes a space, and control bytes are escaped, 64 bytes at a time; stores
// stay before `room_end`. The units without one (scalar, SSE2) have RepairNone, which leaves p as
// it is and the text to the repair's general loop.
char* RepairNone(const Byte*& p, const Byte* end, char* out, const char* room_end);

#if VANTREL_X86
std::size_t CleanPrefixSse2(const Byte* p, std::size_t n);
char* EscapeAsciiSse2(const Byte*& p, const Byte* end, char* out, const char* room_end);
std::size_t CountEscapeGrowthSse2(const Byte* p, const Byte*& end);
const char* FindLineEndSse2(const char* begin, const char* end);
void MarkLineEndsSse2(const char* p, std::size_t n, std::uint64_t* bits);

std::size_t CleanPrefixAvx2(const Byte* p, std::size_t n);
char* EscapeAsciiAvx2(const Byte*& p, const Byte* end, char* out, const char* room_end);
std::size_t CountEscapeGrowthAvx2(const Byte* p, const Byte*& end);
const char* FindLineEndAvx2(const char* begin, const char* end);
void MarkLineEndsAvx2(const char* p, std::size_t n, std::uint64_t* bits);
char* RepairAvx2(const Byte*& p, const Byte* end, char* out, const char* room_end);

const Byte* TallyAsciiSse2(const Byte* p, const Byte* end, AsciiTally& tally);
const Byte* TallyAsciiAvx2(const Byte* p, const Byte* end, AsciiTally& tally);

std::size_t CleanPrefixAvx512(const Byte* p, std::size_t n);
char* EscapeAsciiAvx512(const Byte*& p, const Byte* end, char* out, const char* room_end);
std::size_t CountEscapeGrowthAvx512(const Byte* p, const Byte*& end);
void MarkLineEndsAvx512(const char* p, std::size_t n, std::uint64_t* bits);
char* RepairAvx512(const Byte*& p, const Byte* end, char* out, const char* room_end);
#endif
#if VANTREL_X86_64
char* EscapeAsciiAvx512Vbmi(const Byte*& p, const Byte* end, char* out, const char* room_end);
char* RepairAvx512Vbmi(const Byte*& p, const Byte* end, char* out, const char* room_end);
char* EscapeAsciiAvx512Vbmi2(const Byte*& p, const Byte* end, char* out, const char* room_end);
char* RepairAvx512Vbmi2(const Byte*& p, const Byte* end, char* out, const char* room_end);
#endif

// The most a vector escape stores past what it keeps, and reads past where it stops.
inline constexpr std::size_t kWidestEscape = 64;

// The last bytes of a line-end marking, fewer than 64, in a copy padded with bytes that are no
// line ends, so the marks of a whole block read nothing past them.
inline const char* PaddedTail(const char* p, std::size_t n, char (&tail)[64]) {
  std::memset(tail, 0, sizeof tail);
  std::memcpy(tail, p, n);
  return tail;
}

// The room rule of the repair, checked in builds with assertions: a store of `size` bytes at
// `out` stays within the result's size, which ends at `room_end`.
[[gnu::always_inline]] inline void CheckRoom(const char* out, std::size_t size,
                                             const char* room_end) {
  assert(out <= room_end && size <= static_cast<std::size_t>(room_end - out));
  (void)out, (void)size, (void)room_end;
}

// The scalar rules and tables the units share, one definition each for the whole program (inline,
// of external linkage): none carries a unit's target attribute.

// Length of the accepted sequence that starts at p (p < end), or 0 when none starts there.
inline std::size_t AcceptedLength(const Byte* p, const Byte* end) {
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
inline bool PlainAsciiWord(std::uint64_t word) {
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  constexpr std::uint64_t kSpaces = 0x2020202020202020u;
  // The subtraction sets a byte's high bit when that byte is below 0x20 (borrows from a lower
  // byte only matter when a lower byte already fails).
  return ((word | ((word - kSpaces) & ~word)) & kHighs) == 0;
}

// Checks whole sequences from p (the start of one) until a fault, the end, or the first sequence
// boundary at or after `stop`; returns where it stopped. A fault is a byte below 0x20 or a byte
// that starts no accepted sequence.
inline const Byte* ScanClean(const Byte* p, const Byte* end, const Byte* stop) {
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

// Where a vector check found a fault in the block that starts at `block`: every fault it reports
// there involves a sequence that starts at most three bytes earlier, so everything before the
// sequence holding byte block - 3 is clean, and the scalar check goes on from there.
inline std::size_t CleanBefore(const Byte* begin, const Byte* block) {
  const Byte* p = block - (block - begin < 3 ? block - begin : 3);
  while (p > begin && (*p & 0xC0) == 0x80) --p;
  return static_cast<std::size_t>(p - begin);
}

// The clean prefix when a vector check found a fault in the `width` bytes from `at` on: the
// scalar check finds the fault itself, from the last safe sequence start on.
inline std::size_t CleanUpToFault(const Byte* p, std::size_t n, std::size_t at, std::size_t width) {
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
inline std::size_t CleanWithTail(const Byte* p, std::size_t n, std::size_t at, bool unfinished) {
  std::size_t from = unfinished ? CleanBefore(p, p + at) : at;
  return from + CleanPrefixScalar(p + from, n - from);
}

// The one-pass repair rests on this: an accepted sequence holds continuation bytes (0x80-0xBF)
// after its first byte and nothing else, so the walk of the rules stops at every other byte, and
// keeps a byte exactly when it lies inside an accepted sequence that starts at most three bytes
// before it (or at it); every other byte becomes one space. So which bytes stay follows from the
// kinds of each byte and of the three after it, a bit per byte for 64 bytes at once.
struct BlockKinds {
  std::uint64_t ascii;               // below 0x80
  std::uint64_t lead, lead3, lead4;  // 0xC2-0xF7, 0xE0-0xF7, 0xF0-0xF7
  // The leads whose sequence is cut short (one of the bytes it needs is no continuation byte), or
  // over-long (0xE0 before 0x80-0x9F, 0xF0 before 0x80-0x8F).
  std::uint64_t faulty_leads;
};

// The bytes of a block that the repair keeps; `carry` has the bits of the block's first bytes
// that a sequence of the block before covers, and is set for the next block.
inline std::uint64_t KeptBytes(const BlockKinds& kinds, std::uint64_t& carry) {
  const std::uint64_t two_on = kinds.lead & ~kinds.faulty_leads;  // the accepted sequences
  const std::uint64_t three_on = two_on & kinds.lead3, four = two_on & kinds.lead4;
  const std::uint64_t kept = kinds.ascii | carry | two_on | two_on << 1 | three_on << 2 | four << 3;
  carry = two_on >> 63 | three_on >> 62 | four >> 61;
  return kept;
}

// "#" and the decimal value of each control byte, padded to four bytes so that one store writes
// it; the length says how many of them count.
struct Escape {
  char text[4];
  std::size_t length;
};
inline constexpr auto kEscapes = [] {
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

// The characters the escape of byte c adds to the text, as CountEscapeGrowth counts them.
inline std::size_t EscapeGrowth(Byte c) {
  return std::size_t{c < 0x20} + std::size_t{c >= 0x0A && c < 0x20};
}

// Writes the escape of a control byte with one store of four bytes.
[[gnu::always_inline]] inline void AppendEscaped(char*& out, Byte control, const char* room_end) {
  const Escape& escape = kEscapes[control];
  CheckRoom(out, 4, room_end);
  std::memcpy(out, escape.text, 4);
  out += escape.length;
}

// Escapes the control bytes that `controls` flags in the first `count` bytes of `block` (repaired
// already, count at most 64, the block padded to 128 bytes), out holding its bytes up to the
// first of them: the run after each is stored whole, 64 bytes from the block.
[[gnu::always_inline]] inline char* EscapeControlsOfBlock(const Byte (&block)[128],
                                                          std::uint64_t controls, unsigned count,
                                                          char* out, const char* room_end) {
  unsigned from = 0;  // the block's bytes before this are written
  while (controls != 0) {
    auto at = static_cast<unsigned>(__builtin_ctzll(controls));
    controls &= controls - 1;
    out += at - from;
    AppendEscaped(out, block[at], room_end);
    from = at + 1;
    if (from < count && (controls >> from & 1) == 0) {
      CheckRoom(out, 64, room_end);
      std::memcpy(out, block + from, 64);
    }
  }
  return out + (count - from);
}

// Escapes [p, end), ASCII only, with a unit's escape, and the bytes it leaves (fewer than its
// vector holds) one at a time.
[[gnu::always_inline]] inline char* EscapeAsciiRun(char* (*escape)(const Byte*&, const Byte*, char*,
                                                                   const char*),
                                                   const Byte* p, const Byte* end, char* out,
                                                   const char* room_end) {
  out = escape(p, end, out, room_end);
  for (; p < end; ++p) {
    if (*p < 0x20) {
      AppendEscaped(out, *p, room_end);
    } else {
      CheckRoom(out, 1, room_end);
      *out++ = static_cast<char>(*p);
    }
  }
  return out;
}

#if VANTREL_X86
// The escape of a block dense with control bytes, in one pass: each group of four bytes is
// written by one byte shuffle of the group's bytes, their first and second digits and "#", chosen
// by the kinds of its bytes (plain, a control byte of one digit, of two). The table's key has a
// bit for each control byte of the group (bits 0-3) and one for each of two digits (bits 4-7).
struct GroupEscapes {
  alignas(16) Byte shuffles[256][16];
  Byte lengths[256];
};
inline constexpr GroupEscapes kGroupEscapes = [] {
  // The places in the shuffled vector: the group's bytes, first digits, second digits, "#".
  constexpr Byte kByte = 0, kFirstDigit = 4, kSecondDigit = 8, kHash = 12, kNothing = 0x80;
  GroupEscapes table{};
  for (int key = 0; key < 256; ++key) {
    Byte* shuffle = table.shuffles[key];
    int length = 0;
    for (int i = 0; i < 4; ++i) {
      if ((key >> i & 1) == 0) {
        shuffle[length++] = static_cast<Byte>(kByte + i);
        continue;
      }
      shuffle[length++] = kHash;
      shuffle[length++] = static_cast<Byte>(kFirstDigit + i);
      if (key >> (4 + i) & 1) shuffle[length++] = static_cast<Byte>(kSecondDigit + i);
    }
    table.lengths[key] = static_cast<Byte>(length);
    for (int i = length; i < 16; ++i) shuffle[i] = kNothing;
  }
  return table;
}();

// Escapes the 16 bytes at p, all below 0x80 and none NUL, to out: 16 to 48 characters, with
// stores of 16 bytes for each group of four, the last reaching at most 12 bytes past what counts.
// For the units with a byte shuffle (SSSE3), inlined into their escapes.
[[gnu::target("ssse3"), gnu::always_inline]] inline char* EscapeDense16(const Byte* p, char* out,
                                                                        const char* room_end) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i controls = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: v is below 0x80
  const __m128i ten_on = _mm_cmpgt_epi8(v, _mm_set1_epi8(9));
  // Tens and ones of each byte's value (what they hold for a plain byte is never picked).
  __m128i tens = _mm_sub_epi8(_mm_setzero_si128(), ten_on);
  tens = _mm_sub_epi8(tens, _mm_cmpgt_epi8(v, _mm_set1_epi8(19)));
  tens = _mm_sub_epi8(tens, _mm_cmpgt_epi8(v, _mm_set1_epi8(29)));
  // Byte by byte within each 16-bit product: a byte's ten times its tens is at most 30.
  const __m128i ones = _mm_sub_epi8(v, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i first = _mm_add_epi8(
      zero_char, _mm_or_si128(_mm_and_si128(ten_on, tens), _mm_andnot_si128(ten_on, ones)));
  const __m128i second = _mm_add_epi8(zero_char, ones);
  // Four vectors, one for each group: its 4 bytes, 4 first digits, 4 second digits and "#"s.
  const __m128i hashes = _mm_set1_epi8('#');
  const __m128i low_pairs = _mm_unpacklo_epi32(v, first),
                low_rest = _mm_unpacklo_epi32(second, hashes);
  const __m128i high_pairs = _mm_unpackhi_epi32(v, first),
                high_rest = _mm_unpackhi_epi32(second, hashes);
  const __m128i groups[4] = {
      _mm_unpacklo_epi64(low_pairs, low_rest), _mm_unpackhi_epi64(low_pairs, low_rest),
      _mm_unpacklo_epi64(high_pairs, high_rest), _mm_unpackhi_epi64(high_pairs, high_rest)};
  const auto control_bits = static_cast<unsigned>(_mm_movemask_epi8(controls));
  const auto two_digit_bits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(controls, ten_on)));
  for (int group = 0; group < 4; ++group) {
    unsigned key = (control_bits >> (4 * group) & 0xF) | (two_digit_bits >> (4 * group) & 0xF) << 4;
    const __m128i shuffle =
        _mm_load_si128(reinterpret_cast<const __m128i*>(kGroupEscapes.shuffles[key]));
    CheckRoom(out, 16, room_end);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups[group], shuffle));
    out += kGroupEscapes.lengths[key];
  }
  return out;
}

// The vector check, after the lookup method for validating UTF-8: three table lookups on the
// nibbles of each byte and the one before it flag every faulty pair, and the bytes two and three
// back tell where continuation bytes must be. The tables accept what this routine accepts:
// surrogate forms and lead bytes up to 0xF7; 0xF8-0xFF, over-long forms, stray and missing
// continuations fail.
namespace lookup {

inline constexpr Byte kTooShort =
    1 << 0;  // lead or ASCII, then a lead or ASCII where a continuation must be
inline constexpr Byte kTooLong = 1 << 1;    // ASCII, then a continuation
inline constexpr Byte kOverlong3 = 1 << 2;  // 0xE0, then 0x80-0x9F
inline constexpr Byte kLeadF8 = 1 << 3;     // 0xF8-0xFF, then a continuation
inline constexpr Byte kOverlong2 = 1 << 5;  // 0xC0 or 0xC1, then a continuation
inline constexpr Byte kOverlong4 = 1 << 6;  // 0xF0, then 0x80-0x8F
inline constexpr Byte kTwoConts = 1 << 7;   // a continuation, then a continuation
inline constexpr Byte kCarry = kTooShort | kTooLong | kTwoConts;

// clang-format off
// By the high nibble of the byte before.
inline constexpr Byte kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,               // 0xC_
    kTooShort,                            // 0xD_
    kTooShort | kOverlong3,               // 0xE_
    kTooShort | kLeadF8 | kOverlong4,     // 0xF_
};
// By the low nibble of the byte before.
inline constexpr Byte kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // _0
    kCarry | kOverlong2,                            // _1
    kCarry, kCarry, kCarry, kCarry, kCarry, kCarry,
    kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8,
    kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8, kCarry | kLeadF8,
};
// By the high nibble of the byte itself.
inline constexpr Byte kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kOverlong4 | kLeadF8,  // 0x8_
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kLeadF8,               // 0x9_
    kTooLong | kOverlong2 | kTwoConts | kLeadF8,                            // 0xA_
    kTooLong | kOverlong2 | kTwoConts | kLeadF8,                            // 0xB_
    kTooShort, kTooShort, kTooShort, kTooShort,
};
// clang-format on

}  // namespace lookup
#endif  // VANTREL_X86

}  // namespace platform::textscan
