// The line-information reader: on this test program's own image, on hand-made line programs,
// and on truncated and damaged images, which must fail soft.
#include "platform/lineinfo/lineinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/errors/iocodes.h"
#include "platform/os/cmdline.h"

extern "C" [[gnu::noinline]] void* LineInfoAnchor() {
  return __builtin_return_address(0);
}

namespace {

using platform::CodeLocation;
using platform::LineTable;

std::vector<std::uint8_t> OwnImage() {
  std::ifstream in(testing::internal::GetArgvs()[0], std::ios::binary);
  if (!in) in.open(testing::internal::GetArgvs()[0] + ".exe", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The source line of a marker text in this file.
std::uint32_t LineOf(const std::string& marker) {
  std::ifstream in(__FILE__);
  std::string text;
  for (std::uint32_t line = 1; std::getline(in, text); ++line)
    if (text.find(marker) != std::string::npos && text.find("LineOf(") == std::string::npos)
      return line;
  return 0;
}

[[gnu::noinline]] void* CallSite() {
  void* back = LineInfoAnchor();  // the call site line
  asm volatile("" ::: "memory");
  return back;
}

TEST(LineInfo, NamesRoutineAndLineInThisProgram) {
  std::vector<std::uint8_t> image = OwnImage();
  ASSERT_FALSE(image.empty());
  LineTable table;
  ASSERT_TRUE(table.Load(image.data(), image.size(), "LineInfoAnchor",
                         reinterpret_cast<std::uintptr_t>(&LineInfoAnchor)));
  CodeLocation location;
  ASSERT_TRUE(table.Find(reinterpret_cast<std::uintptr_t>(CallSite()), location));
  EXPECT_EQ(location.file, "lineinfo_test.cpp");
  EXPECT_EQ(location.line, LineOf("// the call site line"));
  // Code outside the anchor's unit has no names.
  EXPECT_FALSE(table.Find(reinterpret_cast<std::uintptr_t>(&platform::os::Argument), location));
}

// Code inlined into a routine: the input/output check from its header, the way the loader has it,
// and a call two inlined levels down in this file.
[[gnu::noinline]] void* RaiseInInlinedCheck() {
  platform::SetIoResult(5);
  try {
    platform::InOutCheck();  // the inlined check
  } catch (const platform::Exception& error) {
    return error.RaiseAddress();
  }
  return nullptr;
}

[[gnu::always_inline]] inline void* InnerInlined() {
  return LineInfoAnchor();
}

[[gnu::always_inline]] inline void* OuterInlined() {
  void* back = InnerInlined();
  asm volatile("" ::: "memory");
  return back;
}

[[gnu::noinline]] void* CallThroughTwoInlinedLevels() {
  void* back = OuterInlined();  // the outer inlined call
  asm volatile("" ::: "memory");
  return back;
}

TEST(LineInfo, CodeInlinedIntoARoutineNamesTheLineOfTheCall) {
  std::vector<std::uint8_t> image = OwnImage();
  ASSERT_FALSE(image.empty());
  LineTable table;
  ASSERT_TRUE(table.Load(image.data(), image.size(), "LineInfoAnchor",
                         reinterpret_cast<std::uintptr_t>(&LineInfoAnchor)));
  const struct {
    void* (*routine)();
    const char* marker;
  } kCases[] = {
      {RaiseInInlinedCheck, "// the inlined check"},
      {CallThroughTwoInlinedLevels, "// the outer inlined call"},
  };
  for (const auto& c : kCases) {
    CodeLocation location;
    ASSERT_TRUE(table.Find(reinterpret_cast<std::uintptr_t>(c.routine()), location)) << c.marker;
    EXPECT_EQ(location.file, "lineinfo_test.cpp") << c.marker;
    EXPECT_EQ(location.line, LineOf(c.marker)) << c.marker;
  }
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Small images of each format the reader knows, built from a two-routine C file, kept with the
// fuzzing corpus: "int helper(int x)" on line 1, "int main(void)" on line 2.
TEST(LineInfo, ReadsEachImageFormat) {
  for (const char* name : {"tiny-elf32", "tiny-elf64", "tiny-pe32.exe", "tiny-pe64.exe"}) {
    std::vector<std::uint8_t> image = ReadFile(std::string(VANTREL_LINEINFO_CORPUS) + "/" + name);
    ASSERT_FALSE(image.empty()) << name;
    LineTable table;
    constexpr std::uintptr_t kLoadedAt = 0x100000;
    ASSERT_TRUE(table.Load(image.data(), image.size(), "helper", kLoadedAt)) << name;
    CodeLocation location;
    ASSERT_TRUE(table.Find(kLoadedAt + 1, location)) << name;
    EXPECT_EQ(location.routine, "helper") << name;
    EXPECT_EQ(location.file, "tiny.c") << name;
    EXPECT_EQ(location.line, 1u) << name;
  }
}

// Small images whose routines have code inlined from a header, kept with the fuzzing corpus, built
// with -O2 -g -nostdlib (entry main) from these two files:
//   tiny-inline.h
//     1  void stop(int code) __attribute__((noreturn, cold, noinline));
//     2  static inline int check(int x) {
//     3    if (x < 0) stop(x);
//     4    return x + 1;
//     5  }
//   tiny-inline.c
//     1  #include "tiny-inline.h"
//     2  void stop(int code) { for (;;) __asm__ volatile("" : : "r"(code)); }
//     3  int helper(int x) { return check(x) * check(x + 7); }
//     4  int main(void) { return helper(2); }
//     5  void __main(void) {}
// Each address of a routine names the routine's own line; the first byte of a routine is left
// out, since it names the line before it (a return address is never a routine's first byte).
TEST(LineInfo, InlinedCodeInEachImageFormatNamesTheCallingLine) {
  const struct {
    const char* name;
    const char* made_by;
  } kImages[] = {
      {"tiny-inline-elf32", "gcc -m32, DWARF 5: ranges in .debug_rnglists"},
      {"tiny-inline-elf32-dwarf4", "gcc -m32 -gdwarf-4: ranges in .debug_ranges"},
      {"tiny-inline-elf32-dwarf2",
       "gcc -m32 -gdwarf-2: version 2 units, addresses and .debug_ranges"},
      {"tiny-inline-elf64-clang", "clang, DWARF 5: addresses and range lists by index"},
      {"tiny-inline-pe32.exe", "i686-w64-mingw32-gcc, DWARF 5"},
      {"tiny-inline-pe64-dwarf4.exe", "x86_64-w64-mingw32-gcc -gdwarf-4"},
  };
  const std::map<std::string_view, std::uint32_t> kLineOfRoutine = {
      {"stop", 2}, {"helper", 3}, {"main", 4}, {"__main", 5}};
  for (const auto& image_case : kImages) {
    SCOPED_TRACE(std::string(image_case.name) + ", " + image_case.made_by);
    std::vector<std::uint8_t> image =
        ReadFile(std::string(VANTREL_LINEINFO_CORPUS) + "/" + image_case.name);
    ASSERT_FALSE(image.empty());
    LineTable table;
    constexpr std::uintptr_t kLoadedAt = 0x100000;
    ASSERT_TRUE(table.Load(image.data(), image.size(), "helper", kLoadedAt));
    int named = 0;
    for (std::uintptr_t address = kLoadedAt - 0x100; address < kLoadedAt + 0x100; ++address) {
      CodeLocation location, before;
      if (!table.Find(address, location) || !table.Find(address - 1, before) ||
          before.routine != location.routine)
        continue;
      ++named;
      ASSERT_EQ(kLineOfRoutine.count(location.routine), 1u) << location.routine;
      EXPECT_EQ(location.file, "tiny-inline.c") << std::hex << address;
      EXPECT_EQ(location.line, kLineOfRoutine.at(location.routine)) << std::hex << address;
    }
    EXPECT_GT(named, 16);
  }
}

TEST(LineInfo, TruncatedAndDamagedImagesFailSoft) {
  std::vector<std::uint8_t> image = OwnImage();
  ASSERT_FALSE(image.empty());
  auto anchor = reinterpret_cast<std::uintptr_t>(&LineInfoAnchor);
  std::mt19937 random(4);
  LineTable table;
  CodeLocation location;
  // Cut anywhere: the reader must stay inside the bytes it was given.
  for (int round = 0; round < 40; ++round) {
    std::size_t size = random() % image.size();
    std::vector<std::uint8_t> cut(image.begin(), image.begin() + static_cast<long>(size));
    if (table.Load(cut.data(), cut.size(), "LineInfoAnchor", anchor))
      table.Find(reinterpret_cast<std::uintptr_t>(CallSite()), location);
  }
  // Random bytes changed: whatever it answers, it answers without crashing.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint8_t> damaged = image;
    for (int n = 0; n < 200; ++n)
      damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    if (table.Load(damaged.data(), damaged.size(), "LineInfoAnchor", anchor))
      table.Find(reinterpret_cast<std::uintptr_t>(CallSite()), location);
  }
  const std::uint8_t kNotAnImage[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  EXPECT_FALSE(table.Load(kNotAnImage, sizeof kNotAnImage, "LineInfoAnchor", anchor));
  EXPECT_FALSE(table.Load(nullptr, 0, "LineInfoAnchor", anchor));
  EXPECT_FALSE(table.Find(anchor, location));
}

}  // namespace
