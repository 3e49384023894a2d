// Fuzz target: the checker against the program's loader and ValidUTF8String for any file: the
// same verdict, the same first place and kind, that byte's place in the file, the whole text's
// counts, and the streamed result equal to the routine's, with every vector unit and with read
// buffers small enough that every piece edge falls inside the input. The first byte picks the
// buffer size; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../unit/check_reference.h"
#include "platform/text/text.h"
#include "platform/text/textfile_testing.h"
#include "platform/text/utf8.h"
#include "platform/textscan/dispatch_testing.h"
#include "src/check/file_check.h"

platform::Text FavLoadFromFile(platform::Text InFileName, bool InRaiseErrorIfNotExists);

namespace {

const std::string& FilePath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() /
       ("vantrel-check-fuzz-" + std::to_string(reinterpret_cast<std::uintptr_t>(&FilePath))))
          .string();
  return path;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using platform::VectorUnit;
  if (size == 0) return 0;
  const std::size_t kBuffers[] = {1, 2, 3, 4, 7, 16, 64, std::size_t{1} << 20};
  const std::size_t buffer = kBuffers[data[0] % 8];
  const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::ofstream(FilePath(), std::ios::binary) << file;
  const ReferenceFindings expected = ReferenceCheck(file);
  // The program's own loader and routine give what the models give.
  const platform::Text text = FavLoadFromFile(platform::Text(FilePath()), true);
  Check(text == expected.text);
  Check(platform::ValidUTF8String(text) == expected.result);
  platform::SetTextFileBufferSize(buffer);
  for (VectorUnit unit : platform::kEveryVectorUnit) {
    if (!platform::UseTextScanUnit(unit)) continue;
    // The first place only; the whole text with the streamed result; the whole text with its
    // rest counted as the file holds it.
    for (int mode = 0; mode < 3; ++mode) {
      const bool whole_text = mode > 0, with_result = mode == 1;
      check::TextChecker checker(whole_text);
      std::string result;
      check::ResultWriter writer([&](std::string_view piece) { result += piece; });
      check::ReadLoaded(FilePath(), checker, with_result ? &writer : nullptr);
      Check(CheckDifference(expected, checker.Finish(), whole_text).empty());
      Check(!with_result || result == expected.result);
    }
  }
  platform::UseWidestTextScanUnit();
  platform::SetTextFileBufferSize(std::size_t{1} << 20);
  return 0;
}
