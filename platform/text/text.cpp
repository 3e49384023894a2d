// The text type's blocks, joining texts, and the size check of texts.
#include "platform/text/text.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/text/text_testing.h"

namespace platform {
namespace detail {
constinit std::size_t text_size_limit = Text::max_size();
}  // namespace detail

// Zero restores the full limit, and 1 is raised to 2, because AppendText subtracts 2 from the
// limit in unsigned arithmetic.
void SetTextSizeLimit(std::size_t limit) {
  // Room for a line end stays under every limit, which the join relies on.
  detail::text_size_limit = limit == 0 ? Text::max_size() : std::max<std::size_t>(limit, 2);
}

// The swap hands the text's old block to the piece, where clear() keeps it for reuse if nobody
// else holds it.
void detail::TakeOverPiece(Text& text, Text&& piece) {
  text.swap(piece);
  piece.clear();
}

char* Text::MutableData() {
  static char nothing[1];  // what an empty text offers to write into: no byte
  Block* block = Own(size());
  return block != nullptr ? block->Bytes() : nothing;
}

void Text::AppendToNewBlock(const char* bytes, std::size_t size) {
  if (size == 0) return;
  // Checked before anything changes, so a size past max_size leaves the text as it was.
  std::size_t total = CheckedGrowth(size);
  // The bytes may lie in the block being replaced: it stays alive until they are copied.
  const Text before = *this;
  // The extra holder makes Room replace the block even if it was unshared. With 10 of 10 bytes
  // used, adding 3 needs 13 and gets room for 15.
  Block* block = Room(total);
  std::memcpy(block->Bytes() + block->size, bytes, size);
  block->size = total;
}

// The bytes must not lie in this text's own block, which reserve() may free before they are
// copied.
void Text::AssignToRoomyBlock(const char* bytes, std::size_t size) {
  clear();
  if (capacity() < kShortCopy) reserve(kShortCopy);
  AppendShort(bytes, size);
}

void Text::ResizeUninitialized(std::size_t size) {
  if (Block* block = Own(size)) block->size = size;
}

std::size_t Text::Grown(std::size_t size) const {
  constexpr std::size_t limit = max_size();
  std::size_t capacity = this->capacity();
  // Compared by subtraction so that the sum cannot overflow; a capacity of 100 grows to 150.
  std::size_t grown = capacity < limit - capacity / 2 ? capacity + capacity / 2 : limit;
  return std::max(size, grown);
}

Text::Block* Text::Replace(std::size_t capacity) {
  // Never below the current size, so MoveInto has room for every byte it copies.
  capacity = std::max(capacity, size());
  if (capacity > max_size()) RaiseOutOfMemory();
  Block* block = nullptr;
  if (capacity != 0) block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
  return MoveInto(block, capacity);
}

bool Text::TryReserve(std::size_t capacity) noexcept {
  if (block_ != nullptr && block_->holders == 1 && capacity <= block_->capacity) return true;
  capacity = std::max(capacity, size());
  // An empty text asked for no room keeps whatever block it has, even a shared one.
  if (capacity == 0) return true;
  if (capacity > max_size()) return false;
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity, std::nothrow));
  if (block == nullptr) return false;
  MoveInto(block, capacity);
  return true;
}

Text::Block* Text::MoveInto(Block* block, std::size_t capacity) noexcept {
  std::size_t size = this->size();
  if (block != nullptr) {
    block->holders = 1;
    block->size = size;
    block->capacity = capacity;
    if (size != 0) std::memcpy(block->Bytes(), block_->Bytes(), size);
  }
  // Dropped only after the copy, since this may free the bytes' source.
  Drop(block_);
  block_ = block;
  return block;
}

void Text::Free(Block* block) noexcept {
  ::operator delete(block);
}

bool operator==(const Text& a, const Text& b) {
  return a.SharesBlockWith(b) || std::string_view(a) == std::string_view(b);
}

namespace {

Text Joined(std::string_view a, std::string_view b) {
  Text joined;
  // One exact reservation lets both appends fit without growing; two empty parts allocate nothing.
  joined.reserve(CheckedTextSize({a.size(), b.size()}));
  joined.append(a);
  joined.append(b);
  return joined;
}

}  // namespace

Text operator+(const Text& a, const Text& b) {
  return Joined(a, b);
}

Text operator+(const Text& a, std::string_view b) {
  return Joined(a, b);
}

Text operator+(std::string_view a, const Text& b) {
  return Joined(a, b);
}

}  // namespace platform
