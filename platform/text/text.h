// Text strings: the platform's text type, which holds bytes as they are (the default code page is
// UTF-8, so no operation here converts anything) and whose copies share their bytes until one is
// changed; the join used to build a text from pieces; and the size check of texts whose size
// comes from input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"

namespace platform {

// A length-counted string of bytes of any value, NUL included. Copies share one block until one
// of them is changed (copy on write); the program runs on one thread, so the block's count of
// holders is a plain one. The empty text holds no block. A size beyond what any text can hold
// (max_size) raises EOutOfMemory with the text unchanged, as does memory running out; texts whose
// size comes from input are checked against the text size limit before they grow
// (CheckedTextSize).
//
// Making a text of other bytes allocates, so a text of bytes of any size (a std::string_view or a
// std::string) is written out, `Text(bytes)`; only a C string, a name or a message written in the
// source, becomes a text where one is expected. A text reads as a std::string_view of its bytes
// without a cost, so that conversion is implicit.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view bytes) { append(bytes); }
  Text(const char* bytes) : Text(std::string_view(bytes)) {}
  explicit Text(const std::string& bytes) : Text(std::string_view(bytes)) {}
  Text(const Text& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) ++block_->holders;
  }
  Text(Text&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Text& operator=(const Text& other) noexcept {
    Text(other).swap(*this);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    Text(std::move(other)).swap(*this);
    return *this;
  }
  ~Text() { Drop(block_); }

  std::size_t size() const { return block_ != nullptr ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  // How many bytes the text can hold before its block is replaced by a larger one.
  std::size_t capacity() const { return block_ != nullptr ? block_->capacity : 0; }
  // The text's bytes, for reading only: never copies, never raises, never null. Not terminated:
  // only the first size() bytes are the text's, and what follows them is no part of it (only the
  // empty text's data() points at a NUL). Valid until the text is changed or destroyed.
  const char* data() const { return block_ != nullptr ? block_->Bytes() : ""; }
  char operator[](std::size_t index) const { return data()[index]; }
  operator std::string_view() const { return {data(), size()}; }
  // True when both hold the same block: then they are equal without a look at their bytes.
  bool SharesBlockWith(const Text& other) const { return block_ == other.block_; }
  // The most bytes any text can hold.
  static constexpr std::size_t max_size() { return PTRDIFF_MAX - sizeof(Block); }

  // The changes. Each first makes the block the text's own: a shared block is copied (with room
  // for what the change needs, which can raise EOutOfMemory), and the other holders keep theirs
  // as it was.

  // The text's size() bytes, to write into: the block made the text's own first, so a write
  // changes this text only. Not terminated, as data(). Read through data() instead: this copies a
  // shared block. Valid until the text is next changed or destroyed.
  char* MutableData();
  // Empty; an own block keeps its room for the next content, a shared one is let go.
  void clear() {
    if (block_ == nullptr) return;
    if (block_->holders == 1) [[likely]]
      block_->size = 0;
    else
      Text().swap(*this);
  }
  void reserve(std::size_t capacity) { Own(capacity); }
  // Makes room as reserve() does, but answers false, with the text unchanged, where memory runs
  // short: for room that is only a head start, where raising the out-of-memory error would spend
  // what is kept in reserve for a real shortage.
  bool TryReserve(std::size_t capacity) noexcept;
  void push_back(char byte) {
    Block* block = Room(CheckedGrowth(1));
    block->Bytes()[block->size++] = byte;
  }
  // Inline where the bytes fit in the own block: the loader appends every line it reads.
  void append(const char* bytes, std::size_t size) {
    Block* block = block_;
    if (block != nullptr && block->holders == 1 && size <= block->capacity - block->size)
        [[likely]] {
      std::memcpy(block->Bytes() + block->size, bytes, size);
      block->size += size;
      return;
    }
    AppendToNewBlock(bytes, size);
  }
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  // The most bytes AppendShort moves with one copy.
  static constexpr std::size_t kShortCopy = 32;
  // append() for the short lines of a text: bytes that fit in kShortCopy are moved with one copy of
  // kShortCopy bytes when the own block has that room, which the bytes past the text's size may
  // take. The kShortCopy bytes from `bytes` on must all be readable.
  void AppendShort(const char* bytes, std::size_t size) {
    Block* block = block_;
    if (size <= kShortCopy && block != nullptr && block->holders == 1 &&
        kShortCopy <= block->capacity - block->size) [[likely]] {
      std::memcpy(block->Bytes() + block->size, bytes, kShortCopy);
      block->size += size;
      return;
    }
    append(bytes, size);
  }
  // clear() and then AppendShort(), as the line reader fills a line from its buffer: inline where
  // the own block has kShortCopy bytes of room, which a line read before has left it.
  void AssignShort(const char* bytes, std::size_t size) {
    Block* block = block_;
    if (size <= kShortCopy && block != nullptr && block->holders == 1 &&
        kShortCopy <= block->capacity) [[likely]] {
      std::memcpy(block->Bytes(), bytes, kShortCopy);
      block->size = size;
      return;
    }
    AssignToRoomyBlock(bytes, size);
  }
  // The join's common case: a `piece` of 1 to kShortCopy bytes appended to this text, which is not
  // empty, with one copy of kShortCopy bytes, and then emptied, both blocks kept. False, with
  // nothing changed, where either text has no block or a shared one, the piece's block is shorter
  // than kShortCopy, or this text lacks that room, within its block or below `room`.
  bool JoinShort(Text& piece, std::size_t room) noexcept {
    Block* to = block_;
    Block* from = piece.block_;
    if (to == nullptr || from == nullptr) return false;
    const std::size_t size = to->size, more = from->size;
    // Each count of holders is 1 at least: both are 1 where their bits together are.
    if ((to->holders | from->holders) == 1 && size != 0 && more - 1 < kShortCopy &&
        kShortCopy <= from->capacity && kShortCopy <= to->capacity - size &&
        size + kShortCopy <= room) [[likely]] {
      std::memcpy(to->Bytes() + size, from->Bytes(), kShortCopy);
      to->size = size + more;
      from->size = 0;
      return true;
    }
    return false;
  }
  Text& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }
  // Sets the size to `size`, growing the block to exactly that when it has less room (a shared
  // block is copied first). Bytes up to the old size keep their values; the bytes it adds are
  // uninitialized: the caller must write every one of them through MutableData() before the text
  // is read, or set the size back below them.
  void ResizeUninitialized(std::size_t size);
  void swap(Text& other) noexcept { std::swap(block_, other.block_); }

 private:
  struct Block {
    std::size_t holders;
    std::size_t size;
    std::size_t capacity;
    char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  };

  // The block, held by this text alone with room for `capacity` bytes.
  Block* Own(std::size_t capacity) {
    if (block_ != nullptr && block_->holders == 1 && capacity <= block_->capacity) [[likely]]
      return block_;
    return Replace(capacity);
  }
  // The block, held by this text alone with room for `size` bytes, grown by half again at least
  // when it has to grow, so that a text built by many appends is copied a few times only.
  Block* Room(std::size_t size) {
    if (block_ != nullptr && block_->holders == 1 && size <= block_->capacity) [[likely]]
      return block_;
    return Replace(Grown(size));
  }
  std::size_t Grown(std::size_t size) const;
  void AppendToNewBlock(const char* bytes, std::size_t size);
  // AssignShort's other cases: the text emptied and given kShortCopy bytes of room at least.
  void AssignToRoomyBlock(const char* bytes, std::size_t size);
  // A new own block for `capacity` bytes (no block for none), holding the text's bytes.
  Block* Replace(std::size_t capacity);
  // Moves the text's bytes into `block`, new with room for `capacity` of them (null for none).
  Block* MoveInto(Block* block, std::size_t capacity) noexcept;
  // The size with `more` bytes after the text's: EOutOfMemory past max_size.
  std::size_t CheckedGrowth(std::size_t more) const;
  static void Drop(Block* block) noexcept {
    if (block != nullptr && --block->holders == 0) Free(block);
  }
  static void Free(Block* block) noexcept;

  Block* block_ = nullptr;
};

// Text equality: the same length and the same bytes in the same order. A text and a text that
// shares its block are equal at once.
bool operator==(const Text& a, const Text& b);
inline bool operator==(const Text& a, std::string_view b) {
  return std::string_view(a) == b;
}
inline bool operator==(const Text& a, const char* b) {
  return std::string_view(a) == std::string_view(b);
}
inline bool operator==(const Text& a, const std::string& b) {
  return std::string_view(a) == std::string_view(b);
}
// Joins: a new text of both, made with one allocation.
Text operator+(const Text& a, const Text& b);
Text operator+(const Text& a, std::string_view b);
Text operator+(std::string_view a, const Text& b);
// A C string joins as its bytes, not as a text made of them first.
inline Text operator+(const Text& a, const char* b) {
  return a + std::string_view(b);
}
inline Text operator+(const char* a, const Text& b) {
  return std::string_view(a) + b;
}

namespace detail {
extern std::size_t text_size_limit;  // max_size() unless a test lowers it (text_testing.h)
void TakeOverPiece(Text& text, Text&& piece);
}  // namespace detail

// The most bytes a text may hold: what any text can hold, unless lowered.
inline std::size_t TextSizeLimit() {
  return detail::text_size_limit;
}

// The size of a text made of parts whose sizes come from input, checked at every step so that
// it never wraps: raises EOutOfMemory, before anything is allocated or written, when the sum is
// more than `limit`. Inline, as the line reader checks every piece it appends.
inline std::size_t CheckedTextSize(std::initializer_list<std::size_t> sizes,
                                   std::size_t limit = TextSizeLimit()) {
  std::size_t total = 0;
  for (std::size_t size : sizes) {
    if (size > limit - total) [[unlikely]]
      RaiseOutOfMemory();
    total += size;
  }
  return total;
}

inline std::size_t Text::CheckedGrowth(std::size_t more) const {
  std::size_t size = this->size();
  if (more > max_size() - size) [[unlikely]]
    RaiseOutOfMemory();
  return size + more;
}

// Appends `piece` to `text`, byte for byte, and leaves the piece empty (its storage stays for the
// next piece, so the caller hands it over with std::move and fills it again). While `text` is still
// empty it takes over the piece's block instead of copying it when that block is the larger, so a
// text made of one long line is never copied. The joined text keeps two bytes of the limit free,
// for the line end the loader may join to it next: EOutOfMemory, with nothing changed, when it
// would not. Inline: it joins every line of a text, each by one copy into the room the text
// already has.
[[gnu::always_inline]] inline void AppendText(Text& text, Text&& piece) {
  constexpr std::size_t kLineEndRoom = 2;
  // CheckedTextSize({text.size(), piece.size(), kLineEndRoom}), spelled out: it runs for every
  // line, and a loop over a list costs it several times over.
  const std::size_t room = TextSizeLimit() - kLineEndRoom;  // every limit leaves room for one
  if (text.JoinShort(piece, room)) [[likely]]
    return;
  const std::size_t size = text.size(), piece_size = piece.size();
  if (size > room || piece_size > room - size) [[unlikely]]
    RaiseOutOfMemory();
  if (size == 0 && piece.capacity() > text.capacity()) [[unlikely]]
    return detail::TakeOverPiece(text, std::move(piece));
  // An empty line: nothing to join, nothing to clear.
  if (piece_size == 0) return;
  if (piece.capacity() >= Text::kShortCopy)  // readable that far
    text.AppendShort(piece.data(), piece_size);
  else if (piece_size == 1)
    text.push_back(piece[0]);
  else
    text.append(std::string_view(piece));
  piece.clear();
}

}  // namespace platform
