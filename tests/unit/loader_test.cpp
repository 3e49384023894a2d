// The whole-file loader: its result rule on small fixtures, with read buffers small enough that
// lines and CR LF pairs straddle refills, and the errors it passes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "loader_reference.h"
#include "platform/errors/errors.h"
#include "platform/errors/iocodes.h"
#include "platform/text/text_testing.h"
#include "platform/text/textfile.h"
#include "platform/text/textfile_testing.h"
#include "platform/textscan/dispatch_testing.h"

platform::Text FavLoadFromFile(platform::Text InFileName, bool InRaiseErrorIfNotExists);

namespace {

namespace fs = std::filesystem;
using namespace platform;

class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("vantrel-loader-" + std::to_string(getpid()));
    fs::create_directories(directory_);
  }
  void TearDown() override {
    SetTextFileBufferSize(std::size_t{1} << 20);
    fs::remove_all(directory_);
  }
  std::string Fixture(const std::string& content, const std::string& name = "input.txt") {
    std::ofstream(directory_ / name, std::ios::binary) << content;
    return (directory_ / name).string();
  }
  fs::path directory_;
};

struct LoadCase {
  const char* why;
  std::string file;
  std::string expected;
};

const LoadCase kLoadCases[] = {
    {"empty file", "", ""},
    {"one line without end", "abc", "abc"},
    {"one line with CR LF", "abc\r\n", "abc"},
    {"empty last line keeps its separator", "abc\r\n\r\n", "abc\r\n"},
    {"LF alone", "a\nb\nc", "a\r\nb\r\nc"},
    {"CR alone", "a\rb\rc", "a\r\nb\r\nc"},
    {"mixed ends count once each", "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd"},
    {"LF CR ends two lines", "a\n\rb", "a\r\n\r\nb"},
    {"leading empty lines dropped", "\r\n\r\nabc", "abc"},
    {"only line ends", "\r\n\n\r\r\n", ""},
    {"empty lines between stay", "a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"},
    {"CR at the very end", "abc\r", "abc"},
    {"byte 26 ends the text",
     "abc\x1A"
     "def",
     "abc"},
    {"byte 26 after a line end",
     "a\r\n\x1A"
     "b",
     "a"},
    {"byte 26 first",
     "\x1A"
     "abc",
     ""},
    {"long line", std::string(10000, 'q'), std::string(10000, 'q')},
    {"invalid bytes, BOM, NUL and controls pass",
     std::string("\xEF\xBB\xBF\xC3x\x80\xFF\0\t\x1F", 11),
     std::string("\xEF\xBB\xBF\xC3x\x80\xFF\0\t\x1F", 11)},
};

TEST_F(LoaderTest, ResultRuleOnFixturesAtEveryBufferSize) {
  for (std::size_t buffer :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1} << 20}) {
    SetTextFileBufferSize(buffer);
    for (const LoadCase& c : kLoadCases) {
      EXPECT_EQ(ReferenceLoad(c.file), c.expected) << "reference: " << c.why;
      EXPECT_EQ(FavLoadFromFile(Text(Fixture(c.file)), true), c.expected)
          << c.why << ", buffer " << buffer;
    }
  }
}

TEST_F(LoaderTest, AgreesWithReferenceOnRandomFiles) {
  std::mt19937 random(7);
  const char kBytes[] = {'a', 'b', '\r', '\n', '\x1A', '\0', '\xFF'};
  for (int round = 0; round < 300; ++round) {
    std::string content;
    for (std::size_t n = random() % 60; n > 0; --n) content += kBytes[random() % (round % 5 + 3)];
    SetTextFileBufferSize(1 + random() % 9);
    ASSERT_EQ(FavLoadFromFile(Text(Fixture(content)), true), ReferenceLoad(content)) << round;
  }
}

// Short lines are found through the line-end marks that each refill sets for the whole buffer, 64
// bytes to a word, and copied with one copy of 32 bytes: lines of every length around those
// widths, and line ends (CR LF among them) at buffer edges of every kind, with every vector unit.
TEST_F(LoaderTest, ShortLinesAcrossMarkWordsAndRefillsAgreeWithReference) {
  const char* kEnds[] = {"\n", "\r", "\r\n", "\n\r"};
  std::mt19937 random(31);
  std::vector<std::string> contents;
  for (int round = 0; round < 24; ++round) {
    std::string content;
    while (content.size() < 700) {
      std::size_t length = round % 3 == 0 ? 32 : random() % 70;  // exactly the copy's width too
      content += std::string(length, static_cast<char>('a' + random() % 26));
      content += kEnds[random() % std::size(kEnds)];
    }
    if (round % 4 == 3) content.pop_back();  // no line end after the last line
    contents.push_back(content);
  }
  for (platform::VectorUnit unit : platform::kEveryVectorUnit) {
    if (!platform::UseTextScanUnit(unit)) continue;
    for (std::size_t buffer : {31, 32, 33, 63, 64, 65, 127, 128, 129, 1 << 20}) {
      SetTextFileBufferSize(buffer);
      for (const std::string& content : contents)
        ASSERT_EQ(FavLoadFromFile(Text(Fixture(content)), true), ReferenceLoad(content))
            << "buffer " << buffer << ", unit " << static_cast<int>(unit);
    }
  }
  platform::UseWidestTextScanUnit();
}

// The first line takes room for the whole joined text, judged from the first buffer's line ends:
// bare LF and CR ends grow by a byte each, CR LF pairs by none. Too little room copies the text as
// it grows past it (and doubles it); too much can leave a large file on a 32-bit build without
// the memory it would otherwise load in.
TEST_F(LoaderTest, JoinedTextHasRoomForWhatItBecomesAndLittleMore) {
  const char* kLines[] = {"ab\r\n",
                          "a\n",
                          "a\n\n",
                          "a\r",
                          "abcdefghij\r\n",
                          "abcdefghij\n",
                          "a line of about 25 bytes\n",
                          "a\r\nb\n"};
  for (std::size_t buffer : {4096, 1 << 20}) {
    SetTextFileBufferSize(buffer);
    for (const char* line : kLines) {
      std::string content;
      while (content.size() < 3 * buffer) content += line;
      const Text joined = FavLoadFromFile(Text(Fixture(content)), true);
      ASSERT_EQ(joined, ReferenceLoad(content)) << line;
      const std::size_t enough = std::max(content.size(), joined.size());
      const std::string why =
          testing::PrintToString(std::string(line)) + ", buffer " + std::to_string(buffer);
      EXPECT_LE(joined.capacity(), enough + enough / 8 + 64) << why;
    }
  }
}

// The message text of the error `load` raises, with its kind and code.
template <typename Load>
std::string ErrorOf(Load load) {
  try {
    load();
  } catch (const EInOutError& error) {
    return "EInOutError " + std::to_string(error.Code()) + " " + std::string(error.Message());
  } catch (const Exception& error) {
    return std::string(error.ClassName()) + " " + std::string(error.Message());
  }
  return "no error";
}

// The input/output code a bare open of `name` leaves pending.
int OpenErrorOf(const std::string& name) {
  TextFile file;
  AssignFile(file, name);
  Reset(file);
  return IoResult();
}

TEST_F(LoaderTest, MissingFilesAndNamesThatAreNoFiles) {
  std::string missing = (directory_ / "missing.txt").string();
  fs::create_directory(directory_ / "folder.txt");
  Fixture("x", "match1.txt");
  std::string wildcard = (directory_ / "match?.txt").string();
  const std::pair<std::string, std::string> kErrors[] = {
      {missing, "Exception File: \"" + missing + "\" does not exists!"},
      {(directory_ / "folder.txt").string(),
       "Exception File: \"" + (directory_ / "folder.txt").string() + "\" does not exists!"},
      {wildcard, "Exception File: \"" + wildcard + "\" does not exists!"},
      {"", "Exception File: \"\" does not exists!"},
  };
  for (const auto& error : kErrors)
    EXPECT_EQ(ErrorOf([&] { FavLoadFromFile(Text(error.first), true); }), error.second)
        << error.first;
  // Without the existence test the open fails with "File not found" and leaves the file bound but
  // closed: the handler's close of it raises 103, which passes on in place of the open's error.
  EXPECT_EQ(OpenErrorOf(missing), kIoFileNotFound);
  EXPECT_EQ(ErrorOf([&] { FavLoadFromFile(Text(missing), false); }),
            "EInOutError 103 File not open");
}

#if !defined(_WIN32)  // Windows keeps 255 characters of a whole path, not of each name
TEST_F(LoaderTest, NamesAtTheSystemsLimit) {
  std::string longest = Fixture("at the limit", std::string(255, 'n'));
  EXPECT_EQ(FavLoadFromFile(Text(longest), true), "at the limit");
  std::string too_long = (directory_ / std::string(256, 'n')).string();
  EXPECT_EQ(OpenErrorOf(too_long), 3);  // "Invalid filename"
  EXPECT_EQ(ErrorOf([&] { FavLoadFromFile(Text(too_long), false); }),
            "EInOutError 103 File not open");
}
#endif

// A file closed in the middle of its text, with lines still buffered: the end-of-text test, the
// line read and the line finish each leave 103 pending, and never deliver the buffered bytes.
TEST_F(LoaderTest, OperationsOnAClosedFileLeave103) {
  TextFile file;
  AssignFile(file, Fixture("first\r\nsecond\r\nthird\r\n"));
  Reset(file);
  ASSERT_EQ(IoResult(), 0);
  platform::Text line;
  ASSERT_FALSE(Eof(file));
  ReadLine(file, line);
  FinishLine(file);
  ASSERT_EQ(line, "first");
  ASSERT_EQ(IoResult(), 0);
  ReadLine(file, line);  // on "second": its end lies in the buffer
  CloseFile(file);
  ASSERT_EQ(IoResult(), 0);
  const std::pair<const char*, std::function<void()>> kOperations[] = {
      {"line finish", [&] { FinishLine(file); }},
      {"end-of-text test", [&] { EXPECT_TRUE(Eof(file)); }},
      {"line read", [&] { ReadLine(file, line); }},
  };
  for (const auto& [what, operation] : kOperations) {
    line = "unchanged";
    operation();
    EXPECT_EQ(IoResult(), kIoFileNotOpen) << what;
    EXPECT_TRUE(line.empty() || line == "unchanged") << what << ": " << std::string_view(line);
  }
}

// The line operations in other orders than the loader's: a line finish skips what is left of its
// line, read or not, and a line read at a line end reads an empty line and stays there.
TEST_F(LoaderTest, LineReadsAndFinishesInAnyOrder) {
  const std::string name = Fixture("abc\ndef\r\n\r\nghi\rjk");
  const struct {
    const char* steps;  // R: read a line, F: finish one
    std::vector<std::string> lines;
  } kOrders[] = {
      {"FR", {"def"}},
      {"RRFR", {"abc", "", "def"}},
      {"RFFR", {"abc", ""}},
      {"FFFR", {"ghi"}},
      {"RFRFRFFRFR", {"abc", "def", "", "jk", ""}},
  };
  for (std::size_t buffer :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1} << 20}) {
    SetTextFileBufferSize(buffer);
    for (const auto& order : kOrders) {
      TextFile file;
      AssignFile(file, name);
      Reset(file);
      std::vector<std::string> lines;
      for (const char* step = order.steps; *step != '\0'; ++step) {
        if (*step == 'F') {
          FinishLine(file);
          continue;
        }
        Text line = "old";
        ReadLine(file, line);
        lines.emplace_back(line);
      }
      EXPECT_EQ(IoResult(), 0);
      EXPECT_EQ(lines, order.lines) << order.steps << ", buffer " << buffer;
      CloseFile(file);
    }
  }
}

TEST_F(LoaderTest, ReadOnlyFileLoads) {
  std::string name = Fixture("text");
  fs::permissions(name, fs::perms::owner_read);
  EXPECT_EQ(FavLoadFromFile(Text(name), true), "text");
  fs::permissions(name, fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
