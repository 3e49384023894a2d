// Fuzz target: ValidUTF8String against the plain reference model, with every vector unit the CPU
// has. The text also goes to the clean-prefix check in a buffer of exactly its size, so that a
// read past its end is caught by AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../unit/utf8_reference.h"
#include "platform/testing/utf8.h"
#include "platform/testing/vector.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::VectorUnit;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string expected = ReferenceValidUTF8String(text);
  auto* exact = static_cast<char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(exact, data, size);
  for (VectorUnit unit :
       {VectorUnit::kScalar, VectorUnit::kSse2, VectorUnit::kAvx2, VectorUnit::kAvx512}) {
    if (!platform::UseTextScanUnit(unit)) continue;
    std::string result = platform::ValidUTF8String(text);
    if (result != expected) std::abort();
    for (char c : result)
      if (static_cast<unsigned char>(c) < 0x20) std::abort();  // no NUL, no control byte
    std::size_t clean = platform::CleanUtf8Prefix(std::string_view(exact, size));
    if ((clean == size) != (result == text)) std::abort();
  }
  if (std::memcmp(text.data(), data, size) != 0) std::abort();  // the input stays unchanged
  std::free(exact);
  return 0;
}
