// Fuzz target: ValidUTF8String against the plain reference model, with every vector unit the CPU
// has, and the properties the contract gives every result. The routine's input is a text whose
// block ends where its bytes do, and the clean-prefix check gets a buffer of exactly the text's
// size, so that AddressSanitizer catches a read past either end: the target is linked without the
// heap tracer, whose guard word after every block would take such a read silently.
//
// An input that begins with kRunsMark describes its text as runs, so that a short input stands
// for a long text, of many vectors of every unit, long escapes and clean runs: each run is a
// count (two bytes, low byte first), a length (one byte) and that many bytes, which are repeated
// count times. Any other input is the text itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../unit/utf8_reference.h"
#include "platform/text/utf8.h"
#include "platform/text/utf8_testing.h"
#include "platform/textscan/dispatch_testing.h"

namespace {

constexpr std::uint8_t kRunsMark = 0xFE;
// Runs stop adding to a text at this size: large, and quick to check.
constexpr std::size_t kLongestRunText = std::size_t{4} << 20;

std::string TextOfRuns(const std::uint8_t* data, std::size_t size) {
  std::string text;
  std::size_t at = 0;
  while (size - at >= 3 && text.size() < kLongestRunText) {
    std::size_t count = data[at] | std::size_t{data[at + 1]} << 8;
    std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    const std::string piece(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;
    for (std::size_t i = 0; i < count && text.size() < kLongestRunText; ++i) text += piece;
  }
  return text;
}

std::string TextOf(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == kRunsMark) return TextOfRuns(data + 1, size - 1);
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::VectorUnit;
  const std::string text = TextOf(data, size);
  const std::string expected = ReferenceValidUTF8String(text);
  platform::Text input;
  input.reserve(text.size());  // a block of exactly the text's size, from the sanitizer's allocator
  input.append(text);
  auto* exact = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
  std::memcpy(exact, text.data(), text.size());
  for (VectorUnit unit : platform::kEveryVectorUnit) {
    if (!platform::UseTextScanUnit(unit)) continue;
    const platform::Text result = platform::ValidUTF8String(input);
    if (result != expected) std::abort();
    if (!ResultPropertyFault(text, result).empty()) std::abort();
    std::size_t clean = platform::CleanUtf8Prefix(std::string_view(exact, text.size()));
    // Given back unchanged exactly when clean, and then as the text itself.
    if ((clean == text.size()) != (result == text)) std::abort();
    if ((clean == text.size()) != result.SharesBlockWith(input)) std::abort();
  }
  platform::UseWidestTextScanUnit();
  if (input != text) std::abort();  // the input unchanged
  std::free(exact);
  return 0;
}
