// The text type: bytes of any value, copies that share one block until one is changed, equality
// that needs no look at the bytes of a shared block, growth within the text size limit, and the
// routine and loader that give back or take over a block instead of copying it.
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/errors.h"
#include "platform/heaptrace/heaptrace.h"
#include "platform/text/text_testing.h"
#include "platform/text/utf8.h"

namespace platform {

void PrintTo(const Text& text, std::ostream* out) {
  *out << testing::PrintToString(std::string(text));
}

}  // namespace platform

namespace {

using platform::GlobalHeapTracer;
using platform::Text;
using namespace std::string_literals;

// Bytes of any size become a text only where it is written out: a copy of them is made.
static_assert(!std::is_convertible_v<std::string_view, Text>);
static_assert(!std::is_convertible_v<const std::string&, Text>);

TEST(Text, HoldsAnyByteAndItsLength) {
  const std::string bytes = "a\0b\xFF\x1A\r\n"s;
  Text text(bytes);
  EXPECT_EQ(text.size(), bytes.size());
  EXPECT_EQ(std::string_view(text), bytes);
  std::size_t live = GlobalHeapTracer().LiveBlocks();
  Text empty, empty_too = "";
  EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live) << "an empty text holds no block";
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.data()[0], '\0');
}

TEST(Text, CopiesShareTheirBlockUntilOneIsChanged) {
  const struct {
    const char* why;
    void (*change)(Text& copy);
  } kChanges[] = {
      {"append", [](Text& copy) { copy += "!"; }},
      {"push_back", [](Text& copy) { copy.push_back('!'); }},
      {"write through MutableData()", [](Text& copy) { copy.MutableData()[0] = '!'; }},
      {"resize", [](Text& copy) { copy.ResizeUninitialized(2); }},
      {"reserve", [](Text& copy) { copy.reserve(100); }},
      {"clear", [](Text& copy) { copy.clear(); }},
      {"short assignment",
       [](Text& copy) { copy.AssignShort("new bytes, 32 of them readable.", 3); }},
  };
  for (const auto& c : kChanges) {
    const Text original = "shared text";
    std::size_t live = GlobalHeapTracer().LiveBlocks();
    Text copy = original;
    EXPECT_TRUE(copy.SharesBlockWith(original)) << c.why;
    EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live) << c.why << ": a copy allocates nothing";
    c.change(copy);
    EXPECT_FALSE(copy.SharesBlockWith(original)) << c.why;
    EXPECT_EQ(original, "shared text") << c.why << ": the other holder keeps its bytes";
  }
}

TEST(Text, AnOwnBlockIsChangedInPlace) {
  Text text = "abc";
  text.reserve(10);
  const char* block = text.data();
  text += "def";
  text.push_back('g');
  EXPECT_EQ(text.data(), block);
  EXPECT_EQ(text, "abcdefg");
  text.clear();
  EXPECT_EQ(text.capacity(), 10u) << "an own block keeps its room";
  text.append(std::string_view("xyz"));
  text.append(text);  // from its own bytes, which stay while the block grows
  EXPECT_EQ(text, "xyzxyz");
}

// The line reader's assignment copies kShortCopy bytes at once where the block has that room, and
// takes the general way otherwise: either way the text holds just the bytes given.
TEST(Text, ShortAssignmentHoldsJustTheBytesGivenWhateverTheTextHeld) {
  std::string bytes(Text::kShortCopy * 2 + 8, ' ');  // readable well past every size below
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const struct {
    const char* why;
    Text (*make)();
  } kBefore[] = {
      {"no block", [] { return Text(); }},
      {"a small own block", [] { return Text("ab"); }},
      {"a roomy own block",
       [] {
         Text text(std::string(50, 'q'));
         text.reserve(100);
         return text;
       }},
  };
  for (const auto& before : kBefore) {
    for (std::size_t size : {0, 1, 31, 32, 33, 40}) {
      Text text = before.make();
      text.AssignShort(bytes.data(), size);
      EXPECT_EQ(text, bytes.substr(0, size)) << before.why << ", " << size;
      EXPECT_GE(text.capacity(), Text::kShortCopy) << before.why << ", " << size;
      text.AppendShort(bytes.data(), 2);  // the copy's bytes past the size are no part of it
      EXPECT_EQ(text, bytes.substr(0, size) + "ab") << before.why << ", " << size;
    }
  }
}

TEST(Text, Equality) {
  const Text shared = "same";
  const struct {
    const char* why;
    Text a, b;
    bool equal;
  } kCases[] = {
      {"one block", shared, shared, true},
      {"the same bytes in two blocks", "same", "same", true},
      {"two empty texts", "", Text(), true},
      {"empty and not", "", "x", false},
      {"one a prefix of the other", "same", "sam", false},
      {"a NUL in both", Text("a\0b"s), Text("a\0b"s), true},
      {"differ after a NUL", Text("a\0b"s), Text("a\0c"s), false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.why;
    EXPECT_EQ(c.b == c.a, c.equal) << c.why;
  }
}

// Every join, of two texts too, is one block of exactly its size: the operands are not copied
// first, nor the join grown as it is built.
TEST(Text, AJoinIsOneBlockOfItsSize) {
  const Text left("left "), right("right");
  const struct {
    const char* why;
    Text (*join)(const Text& left, const Text& right);
  } kJoins[] = {
      {"text + text", [](const Text& a, const Text& b) { return a + b; }},
      {"text + bytes", [](const Text& a, const Text& b) { return a + std::string_view(b); }},
      {"bytes + text", [](const Text& a, const Text& b) { return std::string_view(a) + b; }},
      {"text + C string", [](const Text& a, const Text& b) { return a + std::string(b).c_str(); }},
  };
  for (const auto& c : kJoins) {
    std::size_t live = GlobalHeapTracer().LiveBlocks();
    const Text joined = c.join(left, right);
    EXPECT_EQ(joined, "left right") << c.why;
    EXPECT_EQ(joined.capacity(), joined.size()) << c.why;
    EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live + 1) << c.why;
  }
}

// Sizes that no text can hold raise before anything is allocated or read.
TEST(Text, SizesBeyondAnyTextRaiseWithTheTextUnchanged) {
  Text text = "1234567";
  const Text copy = text;
  const char* nowhere = copy.data() + copy.size();  // no byte of it is read
  volatile std::size_t most = Text::max_size();     // not a constant the compiler checks
  EXPECT_THROW(text.append(nowhere, most), platform::EOutOfMemory);
  EXPECT_THROW(text.reserve(Text::max_size() + 1), platform::EOutOfMemory);
  EXPECT_EQ(text, "1234567");
  EXPECT_TRUE(text.SharesBlockWith(copy));
}

// Unchanged texts come back as themselves; a text that changes is built anew.
TEST(Text, ValidUTF8StringGivesBackAnUnchangedTextItself) {
  const Text clean = "caf\xC3\xA9 \xE2\x82\xAC";
  std::size_t live = GlobalHeapTracer().LiveBlocks();
  const Text same = platform::ValidUTF8String(clean);
  EXPECT_TRUE(same.SharesBlockWith(clean));
  EXPECT_EQ(GlobalHeapTracer().LiveBlocks(), live);
  const Text changed = "a\tb";
  const Text escaped = platform::ValidUTF8String(changed);
  EXPECT_FALSE(escaped.SharesBlockWith(changed));
  EXPECT_EQ(escaped, "a#9b");
  EXPECT_EQ(changed, "a\tb");
}

}  // namespace
