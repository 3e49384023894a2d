// What the checker must say of a file, from the plain models of the loader and of the routine:
// the first place where the routine's result differs from the loaded text, where that byte came
// from in the file, and what the whole text holds.
#pragma once

#include <cstdint>
#include <string>

#include "src/check/text_check.h"

struct ReferenceFindings {
  bool ok = true;
  std::uint64_t text_index = 0;  // of the first place
  check::Kind kind = check::Kind::kBadByte;
  check::Origin origin;
  check::Counts counts;
  bool cut = false;
  std::uint64_t cut_index = 0;
  std::string text;    // the loaded text
  std::string result;  // the routine's result
};

ReferenceFindings ReferenceCheck(const std::string& file);

// Empty when `findings` agrees with `expected`, or else what differs. With `whole_text`, the
// counts, the cut and the sizes are compared too.
std::string CheckDifference(const ReferenceFindings& expected, const check::Findings& findings,
                            bool whole_text);
