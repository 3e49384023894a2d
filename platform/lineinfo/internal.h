// What the pieces of the line-information service share: raw storage, the bounded byte reader,
// an executable image's sections and routines, the line table's records, and the reader of
// .debug_info entries. Only platform/lineinfo/ and its tests include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

namespace platform::lineinfo {

// --- Storage (storage.cpp) --------------------------------------------------------------------

// Raw storage for images and tables: from the C allocator (through its seam), or, while a room
// set aside in advance is in use (UseRoom), from that room alone, so that a table read late needs
// no allocator: not even when memory has run out, nor inside the crash handler. Nothing here
// passes through the heap tracer. Allocate answers null when there is no memory (or no room)
// left.
void* Allocate(std::size_t size);
void Release(void* block);
// From now on storage comes from `room` (`size` bytes), or from the C allocator again when
// `room` is null. A block released from a room is reused only when it was the last one taken.
void UseRoom(void* room, std::size_t size);

template <typename T>
struct RawAllocator {
  using value_type = T;
  RawAllocator() = default;
  template <typename U>
  RawAllocator(const RawAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n <= SIZE_MAX / sizeof(T))
      if (void* p = Allocate(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) { Release(p); }
  friend bool operator==(RawAllocator, RawAllocator) { return true; }
};
template <typename T>
using RawVector = std::vector<T, RawAllocator<T>>;

// --- Bytes (reader.cpp) ----------------------------------------------------------------------

struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// `size` bytes at `offset`, or none when they do not all lie in `file`.
Bytes Slice(Bytes file, std::uint64_t offset, std::uint64_t size);

// Little-endian reads that never leave their bytes: a read past the end yields zeros and marks
// the reader failed, so damaged input ends a parse instead of a process.
class Reader {
 public:
  explicit Reader(Bytes bytes) : p_(bytes.data), end_(bytes.data + bytes.size) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* Data() const { return p_; }

  std::uint64_t Unsigned(std::size_t n) {
    if (n > 8 || !Need(n)) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p_[i]} << (8 * i);
    p_ += n;
    return value;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Unsigned(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Unsigned(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Unsigned(4)); }
  std::uint64_t U64() { return Unsigned(8); }
  std::uint64_t Uleb();
  std::int64_t Sleb();
  std::string_view CString();
  void Skip(std::uint64_t n) {
    if (Need(n)) p_ += n;
  }
  // Marks the input as damaged: every later read yields zeros.
  void Fail() {
    ok_ = false;
    p_ = end_;
  }
  // Moves forward to `offset` bytes after `base`, which lies at or before the current place;
  // false, with nothing moved, when that is not ahead within the bytes.
  bool JumpTo(const std::uint8_t* base, std::uint64_t offset);
  // The next `n` bytes as a reader of their own.
  Reader Take(std::uint64_t n);

 private:
  bool Need(std::uint64_t n) {
    if (ok_ && n <= Remaining()) return true;
    Fail();
    return false;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

// A NUL-terminated string at `offset` in a string section.
std::string_view StringAt(Bytes section, std::uint64_t offset);

// --- Executable images (image*.cpp) ----------------------------------------------------------

struct Symbol {
  std::uint64_t address;
  std::uint64_t size;  // 0: up to the next symbol
  std::string_view name;
};

// What the line information needs of an image: its debug sections and its function symbols.
struct Image {
  Bytes debug_line, debug_line_str, debug_str;
  Bytes debug_info, debug_abbrev, debug_addr, debug_ranges, debug_rnglists;
  RawVector<Symbol> functions;
  bool leading_underscore = false;  // i386 PE decorates C names with one
};

// Reads the image with the reader of its format; false when no reader knows it.
bool ReadImage(Bytes file, Image& image);
// One reader per format, each false when the file is not of its format.
bool ReadElf(Bytes file, Image& image);
bool ReadPe(Bytes file, Image& image);
// Keeps a section's bytes in `image` when the section is one of the debug sections read here.
void KeepDebugSection(Image& image, std::string_view name, Bytes bytes);
// The routine's name as written in the source: without the C decoration, a clone suffix
// (".cold", ".part.0") or, for a C++ name at file scope, its mangling.
std::string_view PlainName(std::string_view symbol, bool leading_underscore);

// --- The line table's records ----------------------------------------------------------------

struct Row {
  std::uint64_t address;
  std::uint32_t line;
  std::uint32_t file;  // index into the unit's files
  bool end;            // ends a sequence: covers nothing itself
};

struct NameRef {
  std::uint32_t offset;  // into the table's names
  std::uint32_t size;
};

struct Routine {
  std::uint64_t address;
  std::uint64_t size;
  NameRef name;
};

// Code inlined into a routine, outermost level only, and the line of the call in the routine.
struct InlinedCall {
  std::uint64_t begin, end;  // the code's address range, end excluded
  std::uint32_t line;
  std::uint32_t file;  // index into the unit's files, numbered as the rows' files
};

// --- Line programs (line_program.cpp) --------------------------------------------------------

// The rows and file names of one unit's line program.
struct LineUnit {
  RawVector<Row> rows;
  RawVector<std::string_view> files;  // without their directories
};

// Runs the next unit's line program of .debug_line into `unit`; false when the unit is damaged.
bool ReadLineUnit(Reader& section, const Image& image, LineUnit& unit);
// Puts the unit's sequences in address order, each whole (so a sequence's end row stays after
// its last line, even at the same address). Sequences at address 0 belong to code the linker
// discarded and are dropped.
void SortSequences(RawVector<Row>& rows);
// The row whose range holds `address`, in rows sorted by SortSequences, or null.
const Row* RowAt(const Row* rows, std::size_t count, std::uint64_t address);
// True when rows describe some of the code in [begin, begin + size): a routine's first byte may
// be padding that no row covers (seen at the start of a routine's cold part).
bool RowsCover(const Row* rows, std::size_t count, std::uint64_t begin, std::uint64_t size);

// --- Debugging entries (debug_info.cpp) ------------------------------------------------------

// The DWARF names used here.
constexpr std::uint64_t kTagCompileUnit = 0x11, kTagPartialUnit = 0x3C, kTagInlined = 0x1D;
constexpr std::uint64_t kAtSibling = 0x01, kAtStmtList = 0x10, kAtLowPc = 0x11, kAtHighPc = 0x12,
                        kAtRanges = 0x55, kAtCallFile = 0x58, kAtCallLine = 0x59,
                        kAtAddrBase = 0x73, kAtRnglistsBase = 0x74;

// A bound on the work that damaged tables can cause at start-up: abbreviations read, over all
// the units. Real images stay far below it.
constexpr std::size_t kMaxAbbreviationsRead = 1 << 20;

// One attribute of an abbreviation; `implicit_value` is the value of DW_FORM_implicit_const.
struct AbbreviatedAttribute {
  std::uint64_t name, form;
  std::int64_t implicit_value;
};

// The shape of a debugging entry: its tag, whether children follow it, and its attributes.
struct Abbreviation {
  std::uint64_t code, tag;
  bool has_children;
  std::size_t first_attribute, attribute_count;
};

// The abbreviation table of the unit being read. Units that share a table read it once.
class Abbreviations {
 public:
  bool Read(Bytes section, std::uint64_t offset);
  const Abbreviation* Find(std::uint64_t code) const;
  const AbbreviatedAttribute* Attributes(const Abbreviation& shape) const {
    return attributes_.data() + shape.first_attribute;
  }

 private:
  std::uint64_t offset_ = ~0ull;  // of the table held, or none
  std::size_t budget_ = kMaxAbbreviationsRead;
  RawVector<Abbreviation> shapes_;  // sorted by code
  RawVector<AbbreviatedAttribute> attributes_;
};

// The fields of a .debug_info unit that the values of its entries depend on.
struct InfoUnit {
  std::uint16_t version = 0;
  std::size_t offset_size = 4;
  std::size_t address_size = 4;
  std::uint64_t abbrev_offset = 0;
  std::uint64_t base_address = 0;       // the unit's low_pc, the base of its range lists
  std::uint64_t addr_base = 0;          // where its addresses start in .debug_addr
  std::uint64_t rnglists_base = 0;      // where its range-list offsets start in .debug_rnglists
  const std::uint8_t* start = nullptr;  // its first byte, where references count from
};

// An attribute value, as far as the inlined calls need to know it.
enum class ValueKind {
  kNone,
  kAddress,
  kAddressIndex,
  kConstant,
  kOffset,
  kRangeListIndex,
  kReference,  // to another entry of the unit, from the unit's first byte
};
struct Value {
  ValueKind kind = ValueKind::kNone;
  std::uint64_t number = 0;
};

// Reads a .debug_info unit's header; `entries` is left at its first entry. False when the unit
// is not one this reader knows (the section reader has moved past it all the same).
bool ReadInfoUnitHeader(Reader& section, InfoUnit& unit, Reader& entries);
// Reads one attribute value of the given form; values of forms that matter nowhere here are only
// skipped. An unknown form fails the reader, since nothing after it can be found.
Value ReadValue(Reader& reader, std::uint64_t form, std::int64_t implicit_value,
                const InfoUnit& unit);
// The address a value names, an index into .debug_addr resolved; false when it names none.
bool AddressOf(Value value, const InfoUnit& unit, const Image& image, std::uint64_t& address);

// --- Inlined calls (inlined_calls.cpp) -------------------------------------------------------

// Reads the outermost inlined calls of the .debug_info unit whose line program starts at
// `line_offset` in .debug_line, and sorts them by address.
void ReadInlinedCalls(const Image& image, std::uint64_t line_offset, std::size_t file_count,
                      RawVector<InlinedCall>& calls);

}  // namespace platform::lineinfo
