// The checker's core and its loader loop against the plain models of the loader and the routine:
// verdict, first place, kind, file offset and line, the whole text's counts and the routine's
// result, on random files and on every shape at a buffer's edge, with every vector unit; and the
// reasons it gives for bad bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "check_reference.h"
#include "platform/text/textfile_testing.h"
#include "platform/textscan/dispatch_testing.h"
#include "src/check/file_check.h"
#include "src/check/report.h"

namespace platform {
void PrintTo(VectorUnit unit, std::ostream* out);  // utf8_test.cpp
}

namespace {

namespace fs = std::filesystem;
using platform::VectorUnit;

using platform::kEveryVectorUnit;

// Read buffers from one byte on, so that every piece edge falls everywhere.
const std::size_t kBufferSizes[] = {1, 3, 64, std::size_t{1} << 20};

class CheckUnits : public testing::TestWithParam<VectorUnit> {
 protected:
  void SetUp() override {
    if (!platform::UseTextScanUnit(GetParam())) GTEST_SKIP() << "not on this CPU";
    path_ = fs::temp_directory_path() / ("vantrel-check-" + std::to_string(getpid()));
  }
  void TearDown() override {
    platform::UseWidestTextScanUnit();
    platform::SetTextFileBufferSize(std::size_t{1} << 20);
    fs::remove(path_);
  }

  // Checks `file` through the loader loop with each buffer size, in both modes, and with the
  // routine's result written as it streams.
  void ExpectAgrees(const std::string& file) {
    std::ofstream(path_, std::ios::binary) << file;
    const ReferenceFindings expected = ReferenceCheck(file);
    for (std::size_t buffer : kBufferSizes) {
      platform::SetTextFileBufferSize(buffer);
      // The first place only; the whole text line by line beside the streamed result; the
      // whole text with its rest counted as the file holds it.
      for (int mode = 0; mode < 3; ++mode) {
        const bool whole_text = mode > 0, with_result = mode == 1;
        check::TextChecker checker(whole_text);
        std::string result;
        check::ResultWriter writer([&](std::string_view piece) { result += piece; });
        check::ReadLoaded(path_.string(), checker, with_result ? &writer : nullptr);
        const check::Findings findings = checker.Finish();
        ASSERT_EQ(CheckDifference(expected, findings, whole_text), "")
            << "mode " << mode << ", buffer " << buffer << ", file "
            << testing::PrintToString(file);
        if (with_result) {
          ASSERT_EQ(result, expected.result) << testing::PrintToString(file);
        }
      }
    }
  }

  fs::path path_;
};

// Bytes that matter to the rules, weighted towards sequences and line ends.
std::string RandomFile(std::mt19937& random, std::size_t size) {
  static const unsigned char kBytes[] = {'a',  ' ',  '\r', '\n', 0x00, 0x09, 0x1A, 0x1F, 0x7F, 0x80,
                                         0x8F, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xDF, 0xE0,
                                         0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
  std::string file;
  while (file.size() < size) {
    switch (random() % 4) {
      case 0:
        file += static_cast<char>(kBytes[random() % sizeof kBytes]);
        break;
      case 1:
        file += "\xE2\x82\xAC";
        break;
      case 2:
        file += "\xF0\x9F\x98\x80";
        break;
      default:
        file += std::string(random() % 40, 'x');
    }
  }
  return file;
}

TEST_P(CheckUnits, AgreesWithModelsOnRandomFiles) {
  std::mt19937 random(27);
  for (int round = 0; round < 300; ++round) {
    std::string file = RandomFile(random, random() % 200);
    // Most random files fail early; without their control bytes and NULs they go further.
    if (round % 2) std::erase_if(file, [](char c) { return c == 0 || c == 9 || c == 0x1A; });
    ExpectAgrees(file);
  }
}

// Each shape around the edge of a vector and of the read buffer, at every offset: a sequence
// (whole, cut short, over-long), a line end of each kind, a NUL and the end-of-text mark.
TEST_P(CheckUnits, AgreesWithModelsAtEveryEdge) {
  const std::string kShapes[] = {"\xC3\xA9",
                                 "\xE2\x82\xAC",
                                 "\xF0\x9F\x98\x80",
                                 "\xC3",
                                 "\xE2\x82",
                                 "\xF0\x9F\x98",
                                 "\xE0\x80\xAF",
                                 "\xF0\x80\x80\x80",
                                 "\xC0\x80",
                                 "\xED\xA0\x80",
                                 "\xF7\xBF\xBF\xBF",
                                 "\x80",
                                 "\xFF",
                                 "\r\n",
                                 "\r",
                                 "\n",
                                 "\n\r",
                                 "\r\n\r\n",
                                 "\t",
                                 std::string(1, '\0'),
                                 "\x1A",
                                 "\xC3\r\n\xA9",
                                 "\xE2\n\x82\xAC"};
  for (const std::string& shape : kShapes) {
    for (std::size_t at = 58; at <= 68; ++at) {
      ExpectAgrees(std::string(at, 'a') + shape + "bc");
      ExpectAgrees(std::string(at, 'a') + shape);
      ExpectAgrees("x\r\n" + std::string(at, 'a') + shape + shape);
    }
  }
}

TEST_P(CheckUnits, AgreesWithModelsOnLongCleanAndFaultyLines) {
  std::string line;
  for (int i = 0; i < 1500; ++i) line += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  ExpectAgrees(line);
  ExpectAgrees(line + "\r\n" + line);
  ExpectAgrees("\r\n\r\n" + line + "\xE2\x82");
}

INSTANTIATE_TEST_SUITE_P(Units, CheckUnits, testing::ValuesIn(kEveryVectorUnit),
                         testing::PrintToStringParamName());

// The reason given for each kind of place and each fault of a bad byte.
TEST(CheckReasons, NameTheKindAndTheFault) {
  struct Case {
    const char* why;
    std::string text;
    const char* reason;
  };
  const Case kCases[] = {
      {"two lines", "a\nb",
       "line end: the loader joins the lines with CR LF, which the routine writes as \"#13#10\""},
      {"a NUL", std::string("a\0b", 3),
       "NUL: the routine's result ends before it; the NUL and all after it are dropped"},
      {"a tab", "a\tb", "control byte 0x09: the routine writes it as \"#9\""},
      {"a unit separator", "\x1F", "control byte 0x1F: the routine writes it as \"#31\""},
      {"a lone continuation", "\x80",
       "byte 0x80: the routine writes a space for it: a continuation byte (0x80-0xBF) alone, "
       "with no lead byte before it"},
      {"a Latin-1 letter", "caf\xE9 au",
       "byte 0xE9: the routine writes a space for it: a sequence cut short: 0xE9 begins a "
       "sequence of 3 bytes, but 0x20 comes where a continuation byte (0x80-0xBF) must"},
      {"cut short by the end", "\xF0\x9F\x98",
       "byte 0xF0: the routine writes a space for it: a sequence cut short: 0xF0 begins a "
       "sequence of 4 bytes, but the text ends before it does"},
      {"cut short by the loader's CR LF", "\xC3\n\xA9",
       "byte 0xC3: the routine writes a space for it: a sequence cut short: 0xC3 begins a "
       "sequence of 2 bytes, but 0x0D comes where a continuation byte (0x80-0xBF) must"},
      {"over-long two-byte lead", "\xC1\xBF",
       "byte 0xC1: the routine writes a space for it: an over-long form: 0xC1 begins only "
       "over-long forms"},
      {"over-long three-byte form", "\xE0\x80\xAF",
       "byte 0xE0: the routine writes a space for it: an over-long form: after 0xE0 the routine "
       "accepts only 0xA0-0xBF, and 0x80 follows"},
      {"over-long four-byte form", "\xF0\x8F\xBF\xBF",
       "byte 0xF0: the routine writes a space for it: an over-long form: after 0xF0 the routine "
       "accepts only 0x90-0xBF, and 0x8F follows"},
      {"no lead", "\xF8",
       "byte 0xF8: the routine writes a space for it: a lead byte the routine does not accept: "
       "0xF8-0xFF begin no sequence"},
  };
  for (const Case& c : kCases) {
    check::TextChecker checker(false);
    check::Origin origin;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i <= c.text.size(); ++i) {
      if (i == c.text.size() || c.text[i] == '\n') {
        if (line_start > 0) checker.AddJoin({line_start - 1, origin.line - 1, 0});
        origin.offset = line_start;
        checker.AddLine(std::string_view(c.text).substr(line_start, i - line_start), origin);
        line_start = i + 1;
        ++origin.line;
      }
    }
    const check::Findings findings = checker.Finish();
    ASSERT_TRUE(findings.first) << c.why;
    EXPECT_EQ(check::Reason(*findings.first), c.reason) << c.why;
  }
}

}  // namespace
