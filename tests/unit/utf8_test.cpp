// ValidUTF8String: the documented examples, the verdict rule, and agreement with a plain
// reference model over random and mutated texts.
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "platform/text/text_testing.h"
#include "platform/text/utf8_testing.h"
#include "platform/textscan/dispatch_testing.h"
#include "utf8_reference.h"

using platform::Text;
using platform::ValidUTF8String;

namespace {

struct Case {
  const char* why;
  std::string input;
  std::string expected;
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

const Case kCases[] = {
    {"empty text", "", ""},
    {"plain ASCII", "abc", "abc"},
    {"two-byte sequence", B({0xC3, 0xA9}), B({0xC3, 0xA9})},
    {"three-byte sequence", B({0xE2, 0x82, 0xAC}), B({0xE2, 0x82, 0xAC})},
    {"four-byte sequence", B({0xF0, 0x9F, 0x98, 0x80}), B({0xF0, 0x9F, 0x98, 0x80})},
    {"smallest two-byte form", B({0xC2, 0x80}), B({0xC2, 0x80})},
    {"smallest three-byte form", B({0xE0, 0xA0, 0x80}), B({0xE0, 0xA0, 0x80})},
    {"smallest four-byte form", B({0xF0, 0x90, 0x80, 0x80}), B({0xF0, 0x90, 0x80, 0x80})},
    {"byte-order mark stays", B({0xEF, 0xBB, 0xBF}) + "abc", B({0xEF, 0xBB, 0xBF}) + "abc"},
    {"surrogate form accepted", B({0xED, 0xA0, 0x80}), B({0xED, 0xA0, 0x80})},
    {"above U+10FFFF accepted", B({0xF4, 0x90, 0x80, 0x80}), B({0xF4, 0x90, 0x80, 0x80})},
    {"lead 0xF5 accepted", B({0xF5, 0x80, 0x80, 0x80}), B({0xF5, 0x80, 0x80, 0x80})},
    {"DEL is copied",
     "a\x7F"
     "b",
     "a\x7F"
     "b"},
    {"CR LF joint escaped", "a\r\nb", "a#13#10b"},
    {"tab escaped", "a\tb", "a#9b"},
    {"0x1F and 0x01", B({0x1F, 0x01}), "#31#1"},
    {"NUL cuts the text", std::string("ab\0cd", 5), "ab"},
    {"leading NUL gives empty", std::string("\0abc", 4), ""},
    {"bytes after NUL ignored", B({'a', 0x00, 0xFF}), "a"},
    {"lone 0xFF", B({0xFF}), " "},
    {"lone continuation", B({0x80}), " "},
    {"0xFF inside text", B({'a', 0xFF, 'b'}), "a b"},
    {"cut two-byte at end", B({'a', 'b', 0xC3}), "ab "},
    {"cut sequence before NUL", B({'a', 0xC3, 0x00, 'b'}), "a "},
    {"cut three-byte at end", B({0xE2, 0x82}), "  "},
    {"cut four-byte at end", B({0xF0, 0x9F, 0x98}), "   "},
    {"over-long C0 80", B({0xC0, 0x80}), "  "},
    {"over-long C1 BF", B({0xC1, 0xBF}), "  "},
    {"over-long E0 80 AF", B({0xE0, 0x80, 0xAF}), "   "},
    {"over-long F0 80 80 80", B({0xF0, 0x80, 0x80, 0x80}), "    "},
    {"lead then valid pair", B({0xC3, 0xC3, 0xA9}), B({' ', 0xC3, 0xA9})},
    {"valid pair then stray", B({0xC3, 0xA9, 0xA9}), B({0xC3, 0xA9, ' '})},
    {"lead before ASCII", B({0xE9, 'x'}), " x"},
    {"lead 0xF8 rejected", B({0xF8, 0x80, 0x80, 0x80}), "    "},
    {"repair then escape", B({0xFF, '\n', 0xC3}), " #10 "},
    {"long ASCII with a late tab", std::string(37, 'x') + "\t", std::string(37, 'x') + "#9"},
};

TEST(ValidUTF8String, DocumentedExamples) {
  for (const Case& c : kCases) {
    EXPECT_EQ(ValidUTF8String(Text(c.input)), c.expected) << c.why;
    EXPECT_EQ(ReferenceValidUTF8String(c.input), c.expected) << "reference: " << c.why;
  }
}

// The verdict rule: unchanged exactly when the text is empty, or free of bytes below 0x20 and
// made only of accepted sequences; and the contract's properties of every result (no NUL, no
// control byte, its length).
TEST(ValidUTF8String, ResultNeverHoldsControlOrNulBytes) {
  for (const Case& c : kCases) {
    const Text result = ValidUTF8String(Text(c.input));
    EXPECT_EQ(ResultPropertyFault(c.input, result), "") << c.why;
    EXPECT_EQ(result.empty(), c.input.empty() || c.input[0] == '\0') << c.why;
  }
}

std::string RandomText(std::mt19937& random, std::size_t length) {
  // Mostly bytes that matter: ASCII, control bytes, NUL, lead and continuation bytes.
  static const int kInteresting[] = {0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 'a',  0x7F, 0x80,
                                     0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                     0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF7, 0xF8, 0xFF};
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (random() % 2)
      text += static_cast<char>(kInteresting[random() % std::size(kInteresting)]);
    else
      text += static_cast<char>(random() % 256);
  }
  return text;
}

// Bytes of every kind the rules tell apart: ASCII, a control byte, continuation bytes below and
// above the second-byte limits of 0xE0 and 0xF0, the over-long and the accepted leads of each
// length, and leads that are never accepted.
const int kByteKinds[] = {'a',  '\t', 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                          0xC2, 0xDF, 0xE0, 0xE1, 0xEF, 0xF0, 0xF1, 0xF7, 0xF8, 0xFF};

// The rule the vector units repair by, in one pass instead of a walk: a byte stays exactly when
// an accepted sequence that starts at most three bytes before it (or at it) covers it, and every
// other byte becomes one space.
std::string RepairedByCover(const std::string& text) {
  const std::string cut = text.substr(0, text.find('\0'));
  std::string repaired = cut;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    bool covered = false;
    for (std::size_t back = 0; back <= std::min<std::size_t>(i, 3); ++back)
      covered = covered || ReferenceSequenceLength(cut, i - back) > back;
    if (!covered) repaired[i] = ' ';
  }
  return repaired;
}

// The same text with the model's walk of the rules, before any escape.
std::string RepairedByWalk(const std::string& text) {
  std::string repaired = text.substr(0, text.find('\0'));
  for (std::size_t i = 0; i < repaired.size();) {
    std::size_t length = ReferenceSequenceLength(repaired, i);
    if (length == 0) repaired[i] = ' ';
    i += length == 0 ? 1 : length;
  }
  return repaired;
}

// Every text of up to four bytes of those kinds (a sequence and what follows it, both ways
// round), then random texts of up to 12 bytes with a NUL now and then.
TEST(ValidUTF8String, RepairKeepsExactlyTheBytesThatAnAcceptedSequenceCovers) {
  std::string text;
  std::function<void(std::size_t)> every_text = [&](std::size_t length) {
    if (text.size() == length) {
      ASSERT_EQ(RepairedByCover(text), RepairedByWalk(text)) << testing::PrintToString(text);
      return;
    }
    for (int kind : kByteKinds) {
      text.push_back(static_cast<char>(kind));
      every_text(length);
      text.pop_back();
    }
  };
  for (std::size_t length = 1; length <= 4; ++length) every_text(length);
  std::mt19937 random(4);
  for (int round = 0; round < 100000; ++round) {
    std::string random_text;
    for (std::size_t i = random() % 13; i > 0; --i)
      random_text += static_cast<char>(
          round % 7 == 0 && random() % 10 == 0 ? 0 : kByteKinds[random() % std::size(kByteKinds)]);
    ASSERT_EQ(RepairedByCover(random_text), RepairedByWalk(random_text))
        << testing::PrintToString(random_text);
  }
}

// Valid text with one byte changed: the fast path runs long before the fault.
std::string MutatedValidText(std::mt19937& random) {
  static const std::string kPieces[] = {
      "plain words ", "\xC3\xA9",         "\xE2\x82\xAC",    "\xF0\x9F\x98\x80", "x",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF"};
  std::string text;
  std::size_t pieces = random() % 64;
  for (std::size_t i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
  if (!text.empty() && random() % 4 != 0)
    text[random() % text.size()] = static_cast<char>(random());
  return text;
}

// The result with the chosen unit against the model's; when they differ, reported by where
// they first do (the texts run to megabytes) and by the first of the contract's properties that
// the result lacks.
testing::AssertionResult SameAsReference(const std::string& text, const std::string& expected) {
  const Text text_result = ValidUTF8String(Text(text));
  const std::string_view result = text_result;
  if (result == expected) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  if (std::string fault = ResultPropertyFault(text, result); !fault.empty())
    failure << fault << "; ";
  auto differ = std::mismatch(result.begin(), result.end(), expected.begin(), expected.end()).first;
  return failure << "the result of " << result.size()
                 << " bytes differs from the model's from byte " << differ - result.begin()
                 << " on";
}

}  // namespace

namespace platform {

// Test names and messages show the vector unit's name ("Units/...AgreesWithReference/AVX2"),
// not its bytes.
void PrintTo(VectorUnit unit, std::ostream* out) {
  switch (unit) {
    case VectorUnit::kScalar:
      *out << "Scalar";
      return;
    case VectorUnit::kSse2:
      *out << "SSE2";
      return;
    case VectorUnit::kAvx2:
      *out << "AVX2";
      return;
    case VectorUnit::kAvx512:
      *out << "AVX512";
      return;
    case VectorUnit::kAvx512Vbmi:
      *out << "AVX512VBMI";
      return;
    case VectorUnit::kAvx512Vbmi2:
      *out << "AVX512VBMI2";
      return;
  }
  *out << "Unit" << static_cast<int>(unit);
}

}  // namespace platform

namespace {

using platform::kEveryVectorUnit;

// Every vector unit the CPU has, on short and long texts: the vector checks work on blocks of
// 16, 32 and 64 bytes, so faults must be found on both sides of block edges and in the tail.
class ValidUTF8StringUnits : public testing::TestWithParam<platform::VectorUnit> {
 protected:
  void SetUp() override {
    if (!platform::UseTextScanUnit(GetParam())) GTEST_SKIP() << "not on this CPU";
  }
  void TearDown() override { platform::UseWidestTextScanUnit(); }
};

TEST_P(ValidUTF8StringUnits, AgreesWithReference) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    switch (round % 3) {
      case 0:
        text = RandomText(random, random() % 40);
        break;
      case 1:
        text = MutatedValidText(random);
        break;
      default:
        text = std::string(random() % 70, 'a') + RandomText(random, random() % 8) +
               std::string(random() % 70, 'b');
    }
    const std::string original = text;
    ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text)) << "round " << round;
    ASSERT_EQ(text, original) << "the input must stay unchanged";
  }
  for (const Case& c : kCases) {
    // Each documented case placed at every offset of a longer valid text.
    for (std::size_t before = 0; before < 70; before += 3) {
      std::string text = std::string(before, 'x') + "\xC3\xA9" + c.input + std::string(40, 'y');
      ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
          << c.why << " at " << before;
    }
  }
}

// Clean text must pass the vector check whole (or every text would take the slow repair path),
// and a fault must stop it exactly there.
TEST_P(ValidUTF8StringUnits, CleanPrefixEndsJustBeforeTheFirstFault) {
  std::mt19937 random(99);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    while (text.size() < 600) {  // several of the widest unit's 256-byte groups
      std::string piece = MutatedValidText(random);
      if (ValidUTF8String(Text(piece)) == piece) text += piece;
    }
    ASSERT_EQ(platform::CleanUtf8Prefix(text), text.size()) << "round " << round;
    std::size_t fault = random() % text.size();
    while (fault > 0 && (static_cast<unsigned char>(text[fault]) & 0xC0) == 0x80) --fault;
    text[fault] = round % 2 ? '\x01' : '\xFF';
    ASSERT_EQ(platform::CleanUtf8Prefix(text), fault) << "round " << round;
  }
}

// Long texts are checked and repaired a vector at a time, with clean runs copied whole: sequences,
// escapes and faults that straddle a vector's edge or a clean run's end must come out as the model
// has them. Dense faults keep the rules busy; a single early fault leaves long clean stretches.
TEST_P(ValidUTF8StringUnits, LongTextsAgreeWithReference) {
  static const std::string kValid[] = {"words ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    std::string text = round % 3 == 2 ? "\x01" : "";
    while (text.size() < 300000) {
      switch (round % 3) {
        case 0:
          text += MutatedValidText(random);
          break;
        case 1:
          text += MutatedValidText(random) + "\r\n";  // lines as the loader joins them
          break;
        default:
          text += kValid[random() % std::size(kValid)];
      }
    }
    ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text)) << "round " << round;
  }
}

// Long texts of the shapes the loader makes, where the repair escapes a vector at a time: the
// result's counted room must hold every store even when every byte grows to three characters,
// and lines must come out the same whatever unit moves them.
TEST_P(ValidUTF8StringUnits, LongLineShapesAgreeWithReference) {
  auto repeat = [](const std::string& piece, std::size_t size) {
    std::string text;
    while (text.size() < size) text += piece;
    return text;
  };
  std::string mixed_line;
  for (int i = 0; i < 20; ++i) mixed_line += i % 2 ? "w\xC3\xA9" : "\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::pair<const char*, std::string> kShapes[] = {
      {"control bytes only", repeat("\x1F\x01\x0A", 300000)},
      {"25-byte ASCII lines, CR LF", repeat("a line of about 25 byte\r\n", 300000)},
      {"80-byte ASCII lines, LF", repeat(std::string(79, 'x') + "\n", 300000)},
      {"mixed UTF-8 lines, CR LF", repeat(mixed_line + "\r\n", 300000)},
      {"line ends only", repeat("\r\n", 300000)},
      {"2-byte lines with a late NUL", repeat("a\r\n", 200000) + std::string(1, '\0') + "b\r\n"},
      {"lines with a fault in each", repeat("ok \xFF\xC3\r\n", 300000)},
  };
  for (const auto& [why, text] : kShapes)
    ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text)) << why;
}

// A text that once came back with NUL bytes: a long LF run, a plain run that the escape takes a
// vector at a time from inside the LF run, and a longer LF run after it.
TEST_P(ValidUTF8StringUnits, LongControlRunsAroundAPlainRun) {
  const std::string text =
      std::string(21800, '\n') + std::string(64, 'a') + std::string(100000, '\n');
  EXPECT_TRUE(SameAsReference(text, ReferenceValidUTF8String(text)));
}

// The block escapes store a block of 64 (or 32) bytes whole, walk the few control bytes of a
// block one run at a time, or escape a block dense with them in one pass, a group of four bytes
// at a time. A control byte at every place of a block and of a group, beside a bad byte, and
// texts that end inside a block; each text is its own exact allocation, so AddressSanitizer
// sees a read past its end. The escape starts at the first control byte, which the texts of the
// single places put first, so that the byte at `at` lies at that place of a block.
TEST_P(ValidUTF8StringUnits, BlockEscapesAgreeWithReference) {
  std::mt19937 random(31);
  for (std::size_t length = 1; length <= 200; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[0] = '\x1F';
      text[at] = static_cast<char>(1 + (at + length) % 0x1F);
      ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
          << length << ", " << at;
      if (at + 1 < length) {
        text[at + 1] = '\xFF';  // a control byte next to a bad byte, then the other way round
        ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
            << length << ", " << at;
        std::swap(text[at], text[at + 1]);
        ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
            << length << ", " << at;
        text[at] = '\r';  // the CR LF of joined lines, across a block edge too
        text[at + 1] = '\n';
        ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
            << length << ", " << at;
      }
    }
    // Dense and sparse mixes of control bytes, plain bytes, and now and then a multi-byte
    // sequence or a bad byte.
    for (int round = 0; round < 40; ++round) {
      std::string text(length, 'x');
      const unsigned density = 1 + random() % 8;
      for (char& c : text) {
        unsigned roll = random() % 64;
        if (roll < 8 * density) c = static_cast<char>(1 + random() % 0x1F);
        if (roll == 63 && round % 2) c = static_cast<char>(0x80 + random() % 0x80);
      }
      ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
          << length << ", round " << round;
    }
  }
}

// A block dense with control bytes is escaped a group of 16 bytes at a time by the AVX-512 unit
// with byte permutes, each group writing 16 to 48 characters: every mix of groups of plain bytes,
// of one-digit control bytes, of two-digit ones (the most a group writes), of the values 1-16 in
// turn and of an uneven mix (its 8-byte words of characters start different counts of bytes),
// after runs that move the escape's blocks against the groups (each begins with a control byte,
// so the escape starts at the text's start, not where the pattern does), and with a tail cut
// short.
TEST_P(ValidUTF8StringUnits, DenseGroupsOfEveryKindAgreeWithReference) {
  std::string in_turn;
  for (char c = 1; c <= 16; ++c) in_turn += c;
  const std::string kGroups[] = {std::string(16, 'g'), std::string(16, '\x05'),
                                 std::string(16, '\x1D'), in_turn,
                                 "\x1F"
                                 "a\x1F\x01\x0A\x0A\x1E\x09\x1E\x1E\x15\x0B\x02\x0C\x1B\x11"};
  for (unsigned mix = 0; mix < 5 * 5 * 5 * 5; ++mix) {
    std::string block;
    for (unsigned kinds = mix, group = 0; group < 4; ++group, kinds /= 5)
      block += kGroups[kinds % 5];
    for (std::size_t lead : {0, 1, 17, 63}) {
      const std::string before = lead == 0 ? "" : "\x01" + std::string(lead - 1, 'p');
      const std::string text = before + block + block + block.substr(0, mix % 64);
      ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
          << "mix " << mix << ", lead " << lead;
    }
  }
}

// One byte of each kind that the rules tell apart when it follows or is followed by others.
const int kEdgeKinds[] = {'a', '\t', 0x80, 0x90, 0xA0, 0xC0, 0xC2, 0xE0, 0xE1, 0xF0, 0xF1, 0xFF};

// The AVX2 and AVX-512 units repair 64 bytes at a time, from the kinds of each byte and of the
// three after it, and a block with control bytes through the escape: every four bytes of those
// kinds placed across a block edge of the repair (which starts at the text's first, bad
// byte), before a long plain run or at the text's very end, where a sequence is cut short; then
// dense mixes of those kinds, control bytes among them, ending at every place of a block.
TEST_P(ValidUTF8StringUnits, RepairBlocksAgreeWithReference) {
  constexpr std::size_t kKinds = std::size(kEdgeKinds);
  for (std::size_t pattern = 0; pattern < kKinds * kKinds * kKinds * kKinds; ++pattern) {
    std::string four;
    for (std::size_t rest = pattern; four.size() < 4; rest /= kKinds)
      four += static_cast<char>(kEdgeKinds[rest % kKinds]);
    for (std::size_t at : {61, 62, 63, 64, 126}) {
      for (bool at_the_end : {false, true}) {
        const std::string text =
            "\xFF" + std::string(at - 1, 'x') + four + (at_the_end ? "" : std::string(70, 'y'));
        ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
            << testing::PrintToString(text);
      }
    }
  }
  std::mt19937 random(64);
  for (std::size_t length = 1; length <= 200; ++length) {
    for (int round = 0; round < 20; ++round) {
      std::string text = "\xFF";
      while (text.size() < length)
        text += static_cast<char>(kByteKinds[random() % std::size(kByteKinds)]);
      if (round % 4 == 0) text += std::string(1, '\0') + "\xC3";  // the end at a NUL
      ASSERT_EQ(ValidUTF8String(Text(text)), ReferenceValidUTF8String(text))
          << testing::PrintToString(text);
    }
  }
}

// `piece` repeated to `size` bytes, the last time cut short.
std::string Repeat(const std::string& piece, std::size_t size) {
  std::string text;
  text.reserve(size + piece.size());
  while (text.size() < size) text += piece;
  text.resize(size);
  return text;
}

// The control bytes 0x01-0x1F in turn from the n-th on, to `size` bytes.
std::string ControlsInTurn(std::size_t n, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(1 + (n + i) % 0x1F);
  return text;
}

// Sequences of every length and faulty bytes, 0xC3 and 0xE2 0x82 left unfinished among them.
const std::string kSequencesAndFaults =
    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xC3 \xE2\x82x\xED\xA0\x80\x80\xF4\x90\x80\x80";

// The repair writes its result into one room, counted to its exact size with some slack for the
// vector stores, and a unit's escape stores whole vectors that may reach past a control run's end.
// Each shape is built for every n of its range, so that vector edges meet control runs, plain
// runs, sequences and faulty bytes at every offset, and the result's last stores fall at every
// distance from its exact end; the runs that begin a text are some 21,800 bytes long, as in the
// text that once came back with NUL bytes.
struct Shape {
  const char* why;
  std::size_t first_n, last_n;
  std::string (*make)(std::size_t n);
};
constexpr std::size_t kFirstRunLength = 21845;
const Shape kShapes[] = {
    {"n LF, 64 plain bytes, LF", kFirstRunLength - 128, kFirstRunLength + 32,
     [](std::size_t n) {
       return std::string(n, '\n') + std::string(64, 'a') + std::string(40000, '\n');
     }},
    {"n tabs, 64 plain bytes, tabs", kFirstRunLength - 128, kFirstRunLength + 32,
     [](std::size_t n) {
       return std::string(n, '\t') + std::string(64, 'a') + std::string(60000, '\t');
     }},
    {"n LF, sequences and faulty bytes, LF", kFirstRunLength - 128, kFirstRunLength + 32,
     [](std::size_t n) {
       return std::string(n, '\n') + Repeat(kSequencesAndFaults, 200) + std::string(40000, '\n');
     }},
    {"a clean part of n bytes, then a long LF run", 0, 64,
     [](std::size_t n) { return std::string(n, 'a') + std::string(100000, '\n'); }},
    {"all control bytes in turn, from the n-th on", 0, 30,
     [](std::size_t n) { return ControlsInTurn(n, 200000); }},
    {"runs of n LF and 33 plain bytes", 1, 66,
     [](std::size_t n) { return Repeat(std::string(n, '\n') + std::string(33, 'a'), 150000); }},
    {"runs of 3 tabs and n plain bytes", 1, 66,
     [](std::size_t n) { return Repeat("\t\t\t" + std::string(n, 'a'), 150000); }},
    {"runs of n CR LF and sequences with faulty bytes", 1, 40,
     [](std::size_t n) { return Repeat(Repeat("\r\n", 2 * n) + kSequencesAndFaults, 150000); }},
    {"a text of all escapes, a few MiB", 3 << 20, 3 << 20,
     [](std::size_t n) { return ControlsInTurn(0, n); }},
};

// Every shape with every vector unit the CPU has, byte for byte against the model; the model's
// result is made, and checked for the contract's properties, once for each text.
TEST(ValidUTF8String, LongShapesMeetEveryVectorEdge) {
  for (const Shape& shape : kShapes) {
    for (std::size_t n = shape.first_n; n <= shape.last_n; ++n) {
      const std::string text = shape.make(n);
      const std::string expected = ReferenceValidUTF8String(text);
      // So every result that equals the model's has the contract's properties too.
      ASSERT_EQ(ResultPropertyFault(text, expected), "") << shape.why << ", n = " << n;
      for (platform::VectorUnit unit : kEveryVectorUnit) {
        if (!platform::UseTextScanUnit(unit)) continue;
        EXPECT_TRUE(SameAsReference(text, expected))
            << shape.why << ", n = " << n << ", " << testing::PrintToString(unit);
      }
      platform::UseWidestTextScanUnit();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Units, ValidUTF8StringUnits, testing::ValuesIn(kEveryVectorUnit),
                         testing::PrintToStringParamName());

}  // namespace
