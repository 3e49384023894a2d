// Fuzz target: random bytes written to a file and loaded through FavLoadFromFile, against the
// plain split-and-join model. The first byte picks the read buffer's size, mostly small, so
// that lines and CR LF pairs straddle refills.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../unit/loader_reference.h"
#include "platform/text/textfile.h"
#include "platform/text/textfile_testing.h"

platform::Text FavLoadFromFile(platform::Text InFileName, bool InRaiseErrorIfNotExists);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("vantrel-fuzz-" + std::to_string(getpid())))
          .string();
  std::size_t buffer = data[0] < 0xF0 ? 1 + data[0] % 17 : std::size_t{1} << 16;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  platform::SetTextFileBufferSize(buffer);
  if (FavLoadFromFile(platform::Text(path), true) != ReferenceLoad(content)) std::abort();
  std::filesystem::remove(path);
  return 0;
}
