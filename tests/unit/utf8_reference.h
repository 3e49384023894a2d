// A deliberately plain model of ValidUTF8String: byte by byte, straight from the rules, no fast
// paths. The real routine is checked against it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string ReferenceValidUTF8String(const std::string& text);

// Length of the accepted sequence that starts at `at` in `text`, 0 when none starts there.
std::size_t ReferenceSequenceLength(const std::string& text, std::size_t at);

// What the contract says of every result for `text`, checked without building one: no NUL byte,
// no byte below 0x20, and the length of the text before its first NUL with one character more
// for each byte 0x01-0x09 and two more for each byte 0x0A-0x1F. Returns the first property that
// `result` lacks, or an empty text when it has them all.
std::string ResultPropertyFault(std::string_view text, std::string_view result);
