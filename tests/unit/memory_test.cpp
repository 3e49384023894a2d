// Memory that runs out, and sizes computed from input that no text or block can hold: each is
// the platform's EOutOfMemory, raised with its address and trace before anything is written.
// The limits are reached without real allocation: through sizes near the end of size_t, and a
// text size limit that the tests set small.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "platform/errors/errors.h"
#include "platform/heaptrace/heaptrace.h"
#include "platform/text/text.h"
#include "platform/text/text_testing.h"
#include "platform/text/textfile.h"
#include "platform/text/textfile_testing.h"
#include "platform/text/utf8.h"

platform::Text FavLoadFromFile(platform::Text InFileName, bool InRaiseErrorIfNotExists);

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr std::size_t kMax = SIZE_MAX;

// What `action` raised: "EOutOfMemory Out of memory", another kind, or "no error".
template <typename Action>
std::string ErrorOf(Action action) {
  try {
    action();
  } catch (const Exception& error) {
    return std::string(error.ClassName()) + " " + std::string(error.Message());
  } catch (const std::exception& error) {
    return std::string("not the platform's error: ") + error.what();
  }
  return "no error";
}

const std::string kOutOfMemory = "EOutOfMemory Out of memory";

// Asks for more than any block can be; the request never reaches the C allocator.
[[gnu::noinline]] void* AskForTooMuch() {
  volatile std::size_t size = PTRDIFF_MAX;
  void* block = ::operator new(size);
  asm volatile("");  // keeps the call from being the routine's last instruction
  return block;
}

TEST(OutOfMemory, AFailedNewRaisesThePlatformsErrorWithItsAddressAndTrace) {
  ReleaseOutOfMemoryError();  // none ready: the error's record is made when it is raised
  std::size_t live = GlobalHeapTracer().LiveBlocks();
  try {
    AskForTooMuch();
    FAIL() << "the allocation succeeded";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.ClassName(), "EOutOfMemory");
    EXPECT_EQ(error.Message(), "Out of memory");
    // Raised at the allocating call: inside AskForTooMuch, whose caller follows in the trace.
    auto raised = reinterpret_cast<std::uintptr_t>(error.RaiseAddress());
    auto routine = reinterpret_cast<std::uintptr_t>(&AskForTooMuch);
    EXPECT_GT(raised, routine);
    EXPECT_LT(raised, routine + 256);
    EXPECT_GE(error.TraceDepth(), 2);
    // The error record and its message are blocks of the tracer, like those of every error.
    EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live + 2);
  } catch (...) {
    FAIL() << "not the platform's error";
  }
  // Kept ready for the next such error, which then needs no memory to be raised.
  EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live + 2);
  try {
    AskForTooMuch();
  } catch (const EOutOfMemory&) {
    EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live + 2);
  }
  ReleaseOutOfMemoryError();
  EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live);
}

TEST(OutOfMemory, NothrowNewStillAnswersNull) {
  volatile std::size_t size = PTRDIFF_MAX;
  EXPECT_EQ(::operator new(size, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](size, std::align_val_t{64}, std::nothrow), nullptr);
}

// The tracer's block size: the request with its header, alignment room and guard, checked
// against the largest object before it is summed.
TEST(OutOfMemory, BlockSizesNearTheLimitAreRefusedWithoutWrapping) {
  HeapTracer tracer;
  constexpr std::size_t kBookkeeping = sizeof(HeapBlockHeader) + 4;
  const struct {
    const char* why;
    std::size_t size;
    std::size_t alignment;
  } kRefused[] = {
      {"largest object", PTRDIFF_MAX, 16},
      {"largest object less the header", PTRDIFF_MAX - kBookkeeping + 1, 16},
      {"sum wraps to a few bytes", kMax - kBookkeeping + 8, 16},
      {"largest size", kMax, 16},
      {"alignment room passes the limit", 64, std::size_t{1} << (sizeof(void*) * 8 - 1)},
  };
  for (const auto& c : kRefused)
    EXPECT_EQ(tracer.Allocate(c.size, c.alignment, nullptr), nullptr) << c.why;
  void* small = tracer.Allocate(64, 64, nullptr);
  EXPECT_NE(small, nullptr);
  tracer.Release(small);
  EXPECT_EQ(tracer.LiveBlocks(), 0u);
}

// The sum of sizes taken from input: without the check, each refused row wraps to a size that
// looks small.
TEST(OutOfMemory, TextSizeSumsNearTheLimit) {
  const struct {
    const char* why;
    std::initializer_list<std::size_t> sizes;
    std::size_t limit;
    std::size_t total;  // 0: refused
  } kCases[] = {
      {"exactly the limit", {kMax - 16, 16}, kMax, kMax},
      {"one past the limit", {kMax - 15, 16}, kMax, 0},
      {"three thirds and the slack wrap", {kMax / 3 + 1, kMax / 3 + 1, kMax / 3 + 1, 16}, kMax, 0},
      {"32-bit text of tabs: 3 x 1431655760 + 16",
       {1431655760, 1431655760, 1431655760, 16},
       INT32_MAX,
       0},
      {"32-bit limit of a string", {INT32_MAX - 2, 2}, INT32_MAX, INT32_MAX},
      {"small limit, exact", {4, 3, 3}, 10, 10},
      {"small limit, one past", {4, 3, 4}, 10, 0},
      {"a single size beyond the limit", {11}, 10, 0},
  };
  for (const auto& c : kCases) {
    if (c.total != 0) {
      EXPECT_EQ(CheckedTextSize(c.sizes, c.limit), c.total) << c.why;
    } else {
      EXPECT_EQ(ErrorOf([&] { CheckedTextSize(c.sizes, c.limit); }), kOutOfMemory) << c.why;
    }
  }
}

class TextLimitTest : public testing::Test {
 protected:
  void TearDown() override {
    SetTextSizeLimit(0);
    SetTextFileBufferSize(std::size_t{1} << 20);
    if (!directory_.empty()) fs::remove_all(directory_);
  }
  std::string Fixture(const std::string& content) {
    directory_ = fs::temp_directory_path() / ("vantrel-memory-" + std::to_string(getpid()));
    fs::create_directories(directory_);
    std::ofstream(directory_ / "input.txt", std::ios::binary) << content;
    return (directory_ / "input.txt").string();
  }
  fs::path directory_;
};

// The routine's result capacity is its exact size (the text's length, one more byte for each tab
// after the clean part) and a little room for its vector stores: the smallest limit that takes
// the result lies just above two bytes per tab, well below three, and one byte less raises
// before anything is allocated.
TEST_F(TextLimitTest, ValidUTF8StringRefusesAResultBoundBeyondTheLimit) {
  const std::string tabs(1000, '\t');
  std::string escaped;
  for (int i = 0; i < 1000; ++i) escaped += "#9";
  constexpr std::size_t kEscapedSize = 2 * 1000;
  constexpr std::size_t kMostRoomForStores = 512;
  std::size_t smallest = 0;
  for (std::size_t limit = kEscapedSize; limit <= kEscapedSize + kMostRoomForStores; ++limit) {
    SetTextSizeLimit(limit);
    try {
      EXPECT_EQ(ValidUTF8String(Text(tabs)), escaped);
      smallest = limit;
      break;
    } catch (const EOutOfMemory&) {
    }
  }
  ASSERT_GT(smallest, kEscapedSize) << "the room for the vector stores is part of the bound";
  SetTextSizeLimit(smallest - 1);
  ReleaseOutOfMemoryError();  // none ready: the error's record is made when it is raised
  std::size_t live = GlobalHeapTracer().LiveBlocks();
  std::size_t blocks_while_raised = 0;
  try {
    ValidUTF8String(Text(tabs));
  } catch (const EOutOfMemory&) {
    blocks_while_raised = GlobalHeapTracer().LiveBlocks();
  }
  EXPECT_EQ(blocks_while_raised, live + 2)
      << "only the error record and its message; no result was allocated";
  // A clean text is given back as it is, whatever its control-free length.
  SetTextSizeLimit(10);
  EXPECT_EQ(ValidUTF8String("0123456789"), "0123456789");
}

// The joined text keeps room for the CR LF that the loader may join to it next.
TEST_F(TextLimitTest, AppendTextKeepsRoomForALineEnd) {
  SetTextSizeLimit(10);
  const struct {
    const char* why;
    std::string text, piece;
    bool fits;
  } kCases[] = {
      {"empty text takes a piece of the limit less two", "", "12345678", true},
      {"empty text, piece one byte more", "", "123456789", false},
      {"join of the limit less two", "abc\r\n", "def", true},
      {"join one byte more", "abc\r\n", "defg", false},
  };
  for (const auto& c : kCases) {
    Text text(c.text), piece(c.piece);
    if (c.fits) {
      AppendText(text, std::move(piece));
      EXPECT_EQ(text, c.text + c.piece) << c.why;
    } else {
      EXPECT_EQ(ErrorOf([&] { AppendText(text, std::move(piece)); }), kOutOfMemory) << c.why;
      EXPECT_EQ(text, c.text) << c.why << ": unchanged";
    }
  }
}

// The same rule where the join copies a short line at once (both blocks with room for that copy):
// at the limit less two, and one byte more, for lines up to the copy's width.
TEST_F(TextLimitTest, AppendTextOfShortLinesIntoRoomyBlocksKeepsRoomForALineEnd) {
  SetTextSizeLimit(50);
  const struct {
    std::size_t text, piece;
    bool fits;
  } kCases[] = {
      {10, 32, true},  {16, 32, true}, {17, 32, false}, {20, 28, true},
      {20, 29, false}, {47, 1, true},  {48, 1, false},
  };
  for (const auto& c : kCases) {
    Text text(std::string(c.text, 't')), piece(std::string(c.piece, 'p'));
    text.reserve(100);
    piece.reserve(Text::kShortCopy);
    const std::string why = std::to_string(c.text) + " + " + std::to_string(c.piece);
    if (c.fits) {
      AppendText(text, std::move(piece));
      EXPECT_EQ(text, std::string(c.text, 't') + std::string(c.piece, 'p')) << why;
      EXPECT_TRUE(piece.empty()) << why;
    } else {
      EXPECT_EQ(ErrorOf([&] { AppendText(text, std::move(piece)); }), kOutOfMemory) << why;
      EXPECT_EQ(text, std::string(c.text, 't')) << why << ": unchanged";
    }
  }
}

// Through the loader: a line or a joined text beyond the limit is EOutOfMemory, which the loader
// passes on (after closing its file) like every other error; a reservation beyond the limit is
// skipped, since the text may end within it.
TEST_F(TextLimitTest, LoaderTextsNearTheLimit) {
  SetTextSizeLimit(10);
  const struct {
    const char* why;
    std::string file;
    std::string expected;  // empty: EOutOfMemory
  } kCases[] = {
      {"one line of the limit less two", "12345678", "12345678"},
      {"one line one byte more", "123456789", ""},
      {"one line past the limit, read in pieces", std::string(40, 'x'), ""},
      {"two lines joined to the limit less two", "abc\r\ndef", "abc\r\ndef"},
      {"two lines one byte more", "abc\ndefg", ""},
      {"file beyond the limit, text ends at byte 26 within it", "abc\x1A" + std::string(100, 'z'),
       "abc"},
  };
  for (std::size_t buffer : {std::size_t{3}, std::size_t{1} << 20}) {
    SetTextFileBufferSize(buffer);
    for (const auto& c : kCases) {
      std::string name = Fixture(c.file);
      if (!c.expected.empty()) {
        EXPECT_EQ(FavLoadFromFile(Text(name), true), c.expected) << c.why << ", buffer " << buffer;
      } else {
        EXPECT_EQ(ErrorOf([&] { FavLoadFromFile(Text(name), true); }), kOutOfMemory)
            << c.why << ", buffer " << buffer;
      }
    }
  }
}

}  // namespace
