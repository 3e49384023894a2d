// The CPU's vector units, and the one dispatch of the text scans that use them: the UTF-8
// routine's check, escape, count and repair, and the loader's line-end scan. VANTREL_X86 is 1 when
// the target is x86 (32- or 64-bit), with the intrinsics available; a unit's scans are called only
// when the CPU has it. Each unit's scans live in a file of their own, textscan/<unit>.cpp; a new
// unit is a new such file and a row in ScansOf (dispatch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/target.h"

#if VANTREL_X86
#include <immintrin.h>
#endif

namespace platform {

// Whether the CPU running the program has the unit (false on other architectures).
bool CpuHasSse2();
bool CpuHasAvx2();
// The 512-bit unit with byte and word operations (AVX-512 F and BW), enabled by the system.
bool CpuHasAvx512();
// The same with its byte permutes (VBMI), quadword products (DQ) and BMI2's bit deposit.
bool CpuHasAvx512Vbmi();
// The same with VBMI2's byte compress as well.
bool CpuHasAvx512Vbmi2();

// Byte 26 (Ctrl-Z) marks the end of a text; the line-end scan stops at it.
inline constexpr char kEndOfText = 26;

// kAvx512Vbmi is the AVX-512 unit with an escape that uses its byte permutes, kAvx512Vbmi2 the
// same with its byte compress too (x86-64 builds).
enum class VectorUnit { kScalar, kSse2, kAvx2, kAvx512, kAvx512Vbmi, kAvx512Vbmi2 };

// What the tally scan counts of a run of ASCII text, added to as the run goes on over pieces (in
// 64 bits: a run may go on past 4 GiB in a 32-bit build).
struct AsciiTally {
  std::uint64_t lf = 0, cr = 0;
  std::uint64_t cr_lf = 0;          // CR directly followed by LF (also across two pieces)
  std::uint64_t short_escapes = 0;  // bytes 0x01-0x09, escaped as "#1" to "#9"
  std::uint64_t long_escapes = 0;   // bytes 0x0A-0x1F other than LF and CR ("#11" to "#31")
  bool last_was_cr = false;         // the run's last byte so far
  const unsigned char* last_line_end = nullptr;  // the last LF or CR of the latest piece
};

// The text scans of one vector unit (unit_scans.h says what each does).
struct TextScans {
  std::size_t (*clean_prefix)(const unsigned char* p, std::size_t n);
  char* (*escape_ascii)(const unsigned char*& p, const unsigned char* end, char* out,
                        const char* room_end);
  std::size_t (*count_escape_growth)(const unsigned char* p, const unsigned char*& end);
  const char* (*find_line_end)(const char* begin, const char* end);
  void (*mark_line_ends)(const char* p, std::size_t n, std::uint64_t* bits);
  // Counts the bytes of [p, end) into `tally` while they are ASCII other than NUL; returns where
  // it stopped: end, or the first NUL or byte from 0x80 on.
  const unsigned char* (*tally_ascii)(const unsigned char* p, const unsigned char* end,
                                      AsciiTally& tally);
  // Repairs the text from p a block at a time, where the unit has a one-pass repair (unit_scans.h
  // says how), and moves p on past what it repaired; otherwise leaves p where it is.
  char* (*repair)(const unsigned char*& p, const unsigned char* end, char* out,
                  const char* room_end);
};

namespace detail {
// The scans of the widest unit the CPU has. Until the first scan runs, each entry chooses that
// unit, puts its scans here and runs; so the scans work from static initialisation on, and
// afterwards a scan costs one indirect call.
extern TextScans chosen_text_scans;
}  // namespace detail

inline const TextScans& ChosenTextScans() {
  return detail::chosen_text_scans;
}

// The scans of a unit, or null ones where this CPU or build lacks it.
TextScans ScansOf(VectorUnit unit);
// The scans of the widest unit the CPU has.
TextScans WidestScans();

}  // namespace platform
