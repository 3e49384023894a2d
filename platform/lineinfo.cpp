// Line information from the running executable: symbol tables of ELF and PE images for the
// routines, DWARF .debug_line programs for the lines, and the .debug_info entries of inlined
// calls for the lines of code inlined into a routine.
#include "lineinfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "os.h"
#include "startup.h"

namespace platform {
namespace {

// Storage from the C allocator, so that nothing here passes through the heap tracer.
template <typename T>
struct RawAllocator {
  using value_type = T;
  RawAllocator() = default;
  template <typename U>
  RawAllocator(const RawAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(RawAllocator, RawAllocator) { return true; }
};
template <typename T>
using RawVector = std::vector<T, RawAllocator<T>>;

struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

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
  std::uint64_t Uleb() {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t byte = U8();
      if (!ok_) return 0;
      if (shift < 64) value |= std::uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) return value;
    }
  }
  std::int64_t Sleb() {
    std::int64_t value = 0;
    int shift = 0;
    std::uint8_t byte;
    do {
      byte = U8();
      if (!ok_) return 0;
      if (shift < 64) value |= std::int64_t{byte & 0x7F} << shift;
      shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= -(std::int64_t{1} << shift);
    return value;
  }
  std::string_view CString() {
    auto* nul = static_cast<const std::uint8_t*>(std::memchr(p_, 0, Remaining()));
    if (nul == nullptr) return Fail(), std::string_view();
    std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(nul - p_));
    p_ = nul + 1;
    return text;
  }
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
  bool JumpTo(const std::uint8_t* base, std::uint64_t offset) {
    if (!ok_ || base > p_ || offset > static_cast<std::uint64_t>(end_ - base) ||
        base + offset <= p_)
      return false;
    p_ = base + offset;
    return true;
  }
  // The next `n` bytes as a reader of their own.
  Reader Take(std::uint64_t n) {
    Reader part(Bytes{p_, Need(n) ? static_cast<std::size_t>(n) : 0});
    p_ += part.Remaining();
    if (!ok_) part.Fail();
    return part;
  }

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
std::string_view StringAt(Bytes section, std::uint64_t offset) {
  if (offset >= section.size) return {};
  Reader reader(Bytes{section.data + offset, section.size - static_cast<std::size_t>(offset)});
  return reader.CString();
}

std::string_view WithoutDirectories(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == path.npos ? path : path.substr(slash + 1);
}

// --- Executable images ---------------------------------------------------------------------

struct Symbol {
  std::uint64_t address;
  std::uint64_t size;  // 0: up to the next symbol
  std::string_view name;
};

struct Image {
  Bytes debug_line, debug_line_str, debug_str;
  Bytes debug_info, debug_abbrev, debug_addr, debug_ranges, debug_rnglists;
  RawVector<Symbol> functions;
  bool leading_underscore = false;  // i386 PE decorates C names with one
};

Bytes Slice(Bytes file, std::uint64_t offset, std::uint64_t size) {
  if (offset > file.size || size > file.size - offset) return {};
  return Bytes{file.data + offset, static_cast<std::size_t>(size)};
}

void KeepDebugSection(Image& image, std::string_view name, Bytes bytes) {
  if (name == ".debug_line") image.debug_line = bytes;
  if (name == ".debug_line_str") image.debug_line_str = bytes;
  if (name == ".debug_str") image.debug_str = bytes;
  if (name == ".debug_info") image.debug_info = bytes;
  if (name == ".debug_abbrev") image.debug_abbrev = bytes;
  if (name == ".debug_addr") image.debug_addr = bytes;
  if (name == ".debug_ranges") image.debug_ranges = bytes;
  if (name == ".debug_rnglists") image.debug_rnglists = bytes;
}

bool ReadElf(Bytes file, Image& image) {
  Reader ident(file);
  if (ident.U32() != 0x464C457Fu) return false;  // "\x7F" "ELF"
  std::uint8_t elf_class = ident.U8();
  if (ident.U8() != 1 || (elf_class != 1 && elf_class != 2)) return false;  // little-endian only
  bool wide = elf_class == 2;
  std::size_t word = wide ? 8 : 4;

  Reader header(Slice(file, wide ? 40 : 32, 64));
  std::uint64_t section_offset = header.Unsigned(word);
  header.Skip(4 + 2 + 2 + 2);  // flags, header size, program header entry size and count
  std::uint16_t entry_size = header.U16();
  std::uint16_t count = header.U16();
  std::uint16_t names_index = header.U16();
  if (!header.Ok() || entry_size < (wide ? 64 : 40)) return false;

  struct ElfSection {
    std::uint32_t name, type, link;
    std::uint64_t offset, size;
  };
  auto section = [&](std::uint32_t index) {
    Reader r(Slice(file, section_offset + std::uint64_t{index} * entry_size, entry_size));
    ElfSection s{};
    s.name = r.U32();
    s.type = r.U32();
    r.Skip(2 * word);  // flags, address
    s.offset = r.Unsigned(word);
    s.size = r.Unsigned(word);
    s.link = r.U32();
    if (!r.Ok()) s.type = 0;
    return s;
  };
  ElfSection names = section(names_index);
  Bytes name_bytes = Slice(file, names.offset, names.size);
  for (std::uint32_t i = 0; i < count; ++i) {
    ElfSection s = section(i);
    if (s.type == 8) continue;  // no bytes in the file
    Bytes bytes = Slice(file, s.offset, s.size);
    KeepDebugSection(image, StringAt(name_bytes, s.name), bytes);
    if (s.type != 2) continue;  // the symbol table
    ElfSection strings = section(s.link);
    Bytes string_bytes = Slice(file, strings.offset, strings.size);
    Reader symbols(bytes);
    while (symbols.Remaining() >= (wide ? 24u : 16u)) {
      Symbol symbol{};
      std::uint32_t name = symbols.U32();
      std::uint8_t info;
      if (wide) {
        info = symbols.U8();
        symbols.Skip(3);
        symbol.address = symbols.U64();
        symbol.size = symbols.U64();
      } else {
        symbol.address = symbols.U32();
        symbol.size = symbols.U32();
        info = symbols.U8();
        symbols.Skip(3);
      }
      symbol.name = StringAt(string_bytes, name);
      if ((info & 0xF) == 2 && symbol.size > 0) image.functions.push_back(symbol);  // STT_FUNC
    }
  }
  return true;
}

// A name of up to 8 characters in a fixed field, padded with NULs.
std::string_view FixedName(Reader field) {
  std::string_view name(reinterpret_cast<const char*>(field.Data()), field.Remaining());
  return name.substr(0, name.find('\0'));
}

bool ReadPe(Bytes file, Image& image) {
  Reader dos(file);
  if (dos.U16() != 0x5A4D) return false;  // "MZ"
  Reader at(Slice(file, 0x3C, 4));
  std::uint32_t pe_offset = at.U32();
  Reader coff(Slice(file, pe_offset, 24));
  if (coff.U32() != 0x00004550u) return false;  // "PE\0\0"
  std::uint16_t machine = coff.U16();
  std::uint16_t section_count = coff.U16();
  coff.Skip(4);
  std::uint32_t symbol_table = coff.U32();
  std::uint32_t symbol_count = coff.U32();
  std::uint16_t optional_size = coff.U16();
  if (!coff.Ok()) return false;
  image.leading_underscore = machine == 0x14C;

  Reader optional(Slice(file, std::uint64_t{pe_offset} + 24, optional_size));
  std::uint16_t magic = optional.U16();
  std::uint64_t image_base;
  if (magic == 0x10B) {
    optional.Skip(26);
    image_base = optional.U32();
  } else if (magic == 0x20B) {
    optional.Skip(22);
    image_base = optional.U64();
  } else {
    return false;
  }
  if (!optional.Ok()) return false;

  // Long section names and symbol names live in the string table after the symbols; it is not
  // mapped into memory, which is why the file itself is read.
  std::uint64_t strings_at = std::uint64_t{symbol_table} + 18ull * symbol_count;
  Reader strings_size(Slice(file, strings_at, 4));
  Bytes strings = Slice(file, strings_at, strings_size.U32());

  struct PeSection {
    std::uint64_t address;
  };
  RawVector<PeSection> sections;
  Reader headers(Slice(file, std::uint64_t{pe_offset} + 24 + optional_size, 40ull * section_count));
  for (std::uint16_t i = 0; i < section_count && headers.Ok(); ++i) {
    Reader h = headers.Take(40);
    std::string_view name = FixedName(h.Take(8));
    std::uint32_t virtual_size = h.U32();
    std::uint32_t virtual_address = h.U32();
    std::uint32_t raw_size = h.U32();
    std::uint32_t raw_offset = h.U32();
    if (!h.Ok()) return false;
    if (name.size() > 1 && name[0] == '/') {
      std::uint64_t offset = 0;
      for (char c : name.substr(1)) offset = c >= '0' && c <= '9' ? offset * 10 + (c - '0') : ~0ull;
      name = StringAt(strings, offset);
    }
    sections.push_back({image_base + virtual_address});
    KeepDebugSection(image, name, Slice(file, raw_offset, std::min(virtual_size, raw_size)));
  }

  Reader symbols(Slice(file, symbol_table, 18ull * symbol_count));
  while (symbols.Remaining() >= 18) {
    Reader record = symbols.Take(18);
    Reader name_field = record.Take(8);
    std::string_view short_name = FixedName(name_field);
    name_field.U32();
    std::uint32_t long_name = name_field.U32();
    std::uint32_t value = record.U32();
    auto section_number = static_cast<std::int16_t>(record.U16());
    std::uint16_t type = record.U16();
    record.Skip(1);  // storage class
    std::uint8_t aux = record.U8();
    symbols.Skip(18ull * aux);
    if ((type >> 4) != 2 || section_number <= 0 ||
        static_cast<std::size_t>(section_number) > sections.size())
      continue;  // not a function
    // A name of up to 8 characters stands in the record; a longer one in the string table.
    std::string_view name = short_name.empty() ? StringAt(strings, long_name) : short_name;
    image.functions.push_back(
        {sections[static_cast<std::size_t>(section_number) - 1].address + value, 0, name});
  }
  // COFF records no sizes: a function ends where the next one starts.
  std::sort(image.functions.begin(), image.functions.end(),
            [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  for (std::size_t i = 0; i + 1 < image.functions.size(); ++i)
    image.functions[i].size = image.functions[i + 1].address - image.functions[i].address;
  return true;
}

// The routine's name as written in the source: without the C decoration, a clone suffix
// (".cold", ".part.0") or, for a C++ name at file scope, its mangling.
std::string_view PlainName(std::string_view symbol, bool leading_underscore) {
  if (leading_underscore && !symbol.empty() && symbol[0] == '_') symbol.remove_prefix(1);
  symbol = symbol.substr(0, symbol.find('.'));
  if (symbol.size() > 2 && symbol.substr(0, 2) == "_Z" && symbol[2] >= '1' && symbol[2] <= '9') {
    std::size_t length = 0, at = 2;
    while (at < symbol.size() && symbol[at] >= '0' && symbol[at] <= '9')
      length = length * 10 + static_cast<std::size_t>(symbol[at++] - '0');
    if (length <= symbol.size() - at) return symbol.substr(at, length);
  }
  return symbol;
}

}  // namespace

// --- Line programs -------------------------------------------------------------------------

struct LineTable::Row {
  std::uint64_t address;
  std::uint32_t line;
  std::uint32_t file;  // index into the unit's files
  bool end;            // ends a sequence: covers nothing itself
};

struct LineTable::NameRef {
  std::uint32_t offset;  // into names_
  std::uint32_t size;
};

struct LineTable::Routine {
  std::uint64_t address;
  std::uint64_t size;
  NameRef name;
};

// Code inlined into a routine, outermost level only, and the line of the call in the routine.
struct LineTable::InlinedCall {
  std::uint64_t begin, end;  // the code's address range, end excluded
  std::uint32_t line;
  std::uint32_t file;  // index into the unit's files, numbered as the rows' files
};

namespace {

struct Unit {
  RawVector<LineTable::Row> rows;
  RawVector<std::string_view> files;
};

// Reads one attribute value of a version 5 entry format; returns a string where the form has
// one.
std::string_view ReadForm(Reader& reader, std::uint64_t form, bool dwarf64, const Image& image,
                          std::uint64_t* number) {
  std::size_t offset_size = dwarf64 ? 8 : 4;
  switch (form) {
    case 0x08:
      return reader.CString();  // string
    case 0x1F:
      return StringAt(image.debug_line_str, reader.Unsigned(offset_size));  // line_strp
    case 0x0E:
      return StringAt(image.debug_str, reader.Unsigned(offset_size));  // strp
    case 0x0B:
      *number = reader.U8();
      return {};  // data1
    case 0x05:
      *number = reader.U16();
      return {};  // data2
    case 0x06:
      *number = reader.U32();
      return {};  // data4
    case 0x07:
      *number = reader.U64();
      return {};  // data8
    case 0x0F:
      *number = reader.Uleb();
      return {};  // udata
    case 0x1E:
      reader.Skip(16);
      return {};  // data16
    case 0x09:
      reader.Skip(reader.Uleb());
      return {};  // block
    default:
      reader.Fail();
      return {};  // a form line tables do not use: give up
  }
}

// The directory or file table of a version 5 header: for each entry, its path and directory.
bool ReadEntries(Reader& reader, bool dwarf64, const Image& image,
                 RawVector<std::string_view>& paths) {
  std::uint8_t format_count = reader.U8();
  std::uint64_t formats[16][2];
  if (format_count > 16) return false;
  for (std::uint8_t i = 0; i < format_count; ++i) {
    formats[i][0] = reader.Uleb();
    formats[i][1] = reader.Uleb();
  }
  std::uint64_t count = reader.Uleb();
  for (std::uint64_t i = 0; i < count && reader.Ok(); ++i) {
    std::string_view path;
    for (std::uint8_t f = 0; f < format_count; ++f) {
      std::uint64_t number = 0;
      std::string_view text = ReadForm(reader, formats[f][1], dwarf64, image, &number);
      if (formats[f][0] == 1) path = text;  // DW_LNCT_path
    }
    paths.push_back(WithoutDirectories(path));
  }
  return reader.Ok();
}

// Runs one unit's line program into `unit`; false when the unit is damaged.
bool ReadUnit(Reader& section, const Image& image, Unit& unit) {
  std::uint64_t length = section.U32();
  bool dwarf64 = length == 0xFFFFFFFFu;
  if (dwarf64) length = section.U64();
  Reader reader = section.Take(length);
  std::uint16_t version = reader.U16();
  if (!reader.Ok() || version < 2 || version > 5) return false;
  // Before version 5 the header does not say how wide addresses are; an image of the other
  // width than this process's must be readable too, so the width is the set-address operand's.
  std::size_t address_size = 8;
  if (version >= 5) {
    address_size = reader.U8();
    reader.U8();  // segment selector size
  }
  Reader header = reader.Take(reader.Unsigned(dwarf64 ? 8 : 4));
  std::uint8_t min_instruction = header.U8();
  if (version >= 4) header.U8();  // operations per instruction: one on these targets
  header.U8();                    // default_is_stmt: every row counts here
  auto line_base = static_cast<std::int8_t>(header.U8());
  std::uint8_t line_range = header.U8();
  std::uint8_t opcode_base = header.U8();
  std::uint8_t argument_counts[256] = {};
  for (int op = 1; op < opcode_base; ++op) argument_counts[op] = header.U8();
  if (!header.Ok() || line_range == 0 || opcode_base == 0) return false;

  if (version >= 5) {
    RawVector<std::string_view> directories;
    if (!ReadEntries(header, dwarf64, image, directories) ||
        !ReadEntries(header, dwarf64, image, unit.files))
      return false;
  } else {
    while (header.Ok() && !header.CString().empty()) {
    }
    unit.files.push_back({});  // file numbers start at 1 before version 5
    for (;;) {
      std::string_view name = header.CString();
      if (name.empty() || !header.Ok()) break;
      header.Uleb();
      header.Uleb();
      header.Uleb();
      unit.files.push_back(WithoutDirectories(name));
    }
  }
  if (!header.Ok()) return false;

  std::uint64_t address = 0;
  std::int64_t line = 1;
  std::uint64_t file = 1;
  auto emit = [&](bool end) {
    unit.rows.push_back(
        {address, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(file), end});
  };
  auto reset = [&] {
    address = 0;
    line = 1;
    file = 1;
  };
  while (!reader.AtEnd() && reader.Ok()) {
    std::uint8_t op = reader.U8();
    if (op >= opcode_base) {
      std::uint8_t adjusted = op - opcode_base;
      address += static_cast<std::uint64_t>(adjusted / line_range) * min_instruction;
      line += line_base + adjusted % line_range;
      emit(false);
      continue;
    }
    switch (op) {
      case 0: {  // extended
        Reader extended = reader.Take(reader.Uleb());
        std::uint8_t sub = extended.U8();
        if (sub == 1) {
          emit(true);
          reset();
        } else if (sub == 2) {
          address = extended.Unsigned(std::min<std::size_t>(extended.Remaining(), address_size));
        }
        break;
      }
      case 1:
        emit(false);
        break;
      case 2:
        address += reader.Uleb() * min_instruction;
        break;
      case 3:
        line += reader.Sleb();
        break;
      case 4:
        file = reader.Uleb();
        break;
      case 8:  // const_add_pc: the address step of special opcode 255
        address += static_cast<std::uint64_t>((255 - opcode_base) / line_range) * min_instruction;
        break;
      case 9:
        address += reader.U16();
        break;
      default:
        for (int i = 0; i < argument_counts[op]; ++i) reader.Uleb();
    }
  }
  return reader.Ok();
}

// The row whose range holds `address`, in rows sorted by SortSequences, or null.
const LineTable::Row* RowAt(const LineTable::Row* rows, std::size_t count, std::uint64_t address) {
  const LineTable::Row* after =
      std::upper_bound(rows, rows + count, address,
                       [](std::uint64_t a, const LineTable::Row& r) { return a < r.address; });
  return after == rows || after[-1].end ? nullptr : after - 1;
}

// True when lines describe some of the code in [begin, begin + size): a routine's first byte may
// be padding that no line covers (seen at the start of a routine's cold part).
bool RowsCover(const LineTable::Row* rows, std::size_t count, std::uint64_t begin,
               std::uint64_t size) {
  if (RowAt(rows, count, begin)) return true;
  const LineTable::Row* next =
      std::lower_bound(rows, rows + count, begin,
                       [](const LineTable::Row& r, std::uint64_t a) { return r.address < a; });
  return next != rows + count && !next->end && next->address - begin < size;
}

// Puts the unit's sequences in address order, each whole (so a sequence's end row stays after
// its last line, even at the same address). Sequences at address 0 belong to code the linker
// discarded and are dropped.
void SortSequences(RawVector<LineTable::Row>& rows) {
  struct Sequence {
    std::size_t first, count;
  };
  RawVector<Sequence> sequences;
  for (std::size_t first = 0, i = 0; i < rows.size(); ++i) {
    if (!rows[i].end) continue;
    if (rows[first].address != 0) sequences.push_back({first, i + 1 - first});
    first = i + 1;
  }
  std::sort(sequences.begin(), sequences.end(), [&](const Sequence& a, const Sequence& b) {
    return rows[a.first].address < rows[b.first].address;
  });
  RawVector<LineTable::Row> sorted;
  sorted.reserve(rows.size());
  for (const Sequence& s : sequences)
    sorted.insert(sorted.end(), rows.begin() + static_cast<std::ptrdiff_t>(s.first),
                  rows.begin() + static_cast<std::ptrdiff_t>(s.first + s.count));
  rows.swap(sorted);
}

template <typename T>
T* CopyOut(const RawVector<T>& items) {
  if (items.empty()) return nullptr;
  auto* copy = static_cast<T*>(std::malloc(items.size() * sizeof(T)));
  if (copy) std::memcpy(static_cast<void*>(copy), items.data(), items.size() * sizeof(T));
  return copy;
}

// --- Inlined calls -------------------------------------------------------------------------

// The DWARF names used below.
constexpr std::uint64_t kTagCompileUnit = 0x11, kTagPartialUnit = 0x3C, kTagInlined = 0x1D;
constexpr std::uint64_t kAtSibling = 0x01, kAtStmtList = 0x10, kAtLowPc = 0x11, kAtHighPc = 0x12,
                        kAtRanges = 0x55, kAtCallFile = 0x58, kAtCallLine = 0x59,
                        kAtAddrBase = 0x73, kAtRnglistsBase = 0x74;
constexpr std::uint64_t kFormIndirect = 0x16, kFormImplicitConst = 0x21;

// Bounds on the work and memory that damaged entries can cause at start-up: abbreviations read,
// range-list entries read, and inlined code ranges kept. Real images stay far below them.
constexpr std::size_t kMaxAbbreviationsRead = 1 << 20;
constexpr std::size_t kMaxRangeEntriesRead = 1 << 20;
constexpr std::size_t kMaxInlinedCalls = 1 << 16;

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

bool Abbreviations::Read(Bytes section, std::uint64_t offset) {
  if (offset == offset_) return true;
  offset_ = ~0ull;
  shapes_.clear();
  attributes_.clear();
  if (offset >= section.size) return false;
  Reader reader(Bytes{section.data + offset, section.size - static_cast<std::size_t>(offset)});
  for (std::uint64_t code; (code = reader.Uleb()) != 0;) {
    if (budget_ == 0) return false;
    --budget_;
    Abbreviation shape{code, reader.Uleb(), reader.U8() != 0, attributes_.size(), 0};
    for (;;) {
      std::uint64_t name = reader.Uleb();
      std::uint64_t form = reader.Uleb();
      if (!reader.Ok()) return false;
      if (name == 0 && form == 0) break;
      attributes_.push_back({name, form, form == kFormImplicitConst ? reader.Sleb() : 0});
    }
    shape.attribute_count = attributes_.size() - shape.first_attribute;
    shapes_.push_back(shape);
  }
  if (!reader.Ok()) return false;
  std::sort(shapes_.begin(), shapes_.end(),
            [](const Abbreviation& a, const Abbreviation& b) { return a.code < b.code; });
  offset_ = offset;
  return true;
}

const Abbreviation* Abbreviations::Find(std::uint64_t code) const {
  // Codes usually run 1, 2, 3, ...
  if (code - 1 < shapes_.size() && shapes_[code - 1].code == code) return &shapes_[code - 1];
  auto at = std::lower_bound(shapes_.begin(), shapes_.end(), code,
                             [](const Abbreviation& a, std::uint64_t c) { return a.code < c; });
  return at != shapes_.end() && at->code == code ? &*at : nullptr;
}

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

// Reads one attribute value of the given form; values of forms that matter nowhere here are only
// skipped. An unknown form fails the reader, since nothing after it can be found.
Value ReadValue(Reader& reader, std::uint64_t form, std::int64_t implicit_value,
                const InfoUnit& unit) {
  switch (form) {
    case 0x01:  // addr
      return {ValueKind::kAddress, reader.Unsigned(unit.address_size)};
    case 0x1B:    // addrx
    case 0x1F01:  // GNU_addr_index
      return {ValueKind::kAddressIndex, reader.Uleb()};
    case 0x29:  // addrx1 to addrx4
    case 0x2A:
    case 0x2B:
    case 0x2C:
      return {ValueKind::kAddressIndex, reader.Unsigned(form - 0x28)};
    case 0x0B:  // data1
      return {ValueKind::kConstant, reader.U8()};
    case 0x05:  // data2
      return {ValueKind::kConstant, reader.U16()};
    case 0x06:  // data4, also a section offset before version 4
      return {ValueKind::kConstant, reader.U32()};
    case 0x07:  // data8, likewise
      return {ValueKind::kConstant, reader.U64()};
    case 0x0F:  // udata
      return {ValueKind::kConstant, reader.Uleb()};
    case 0x0D:  // sdata
      return {ValueKind::kConstant, static_cast<std::uint64_t>(reader.Sleb())};
    case kFormImplicitConst:
      return {ValueKind::kConstant, static_cast<std::uint64_t>(implicit_value)};
    case 0x17:  // sec_offset
      return {ValueKind::kOffset, reader.Unsigned(unit.offset_size)};
    case 0x23:  // rnglistx
      return {ValueKind::kRangeListIndex, reader.Uleb()};
    case 0x08:  // string
      reader.CString();
      return {};
    case 0x0E:  // strp, line_strp, strp_sup, GNU_ref_alt, GNU_strp_alt
    case 0x1F:
    case 0x1D:
    case 0x1F20:
    case 0x1F21:
      reader.Skip(unit.offset_size);
      return {};
    case 0x10:  // ref_addr: address-sized in version 2
      reader.Skip(unit.version == 2 ? unit.address_size : unit.offset_size);
      return {};
    case 0x11:  // ref1
      return {ValueKind::kReference, reader.U8()};
    case 0x12:  // ref2
      return {ValueKind::kReference, reader.U16()};
    case 0x13:  // ref4
      return {ValueKind::kReference, reader.U32()};
    case 0x14:  // ref8
      return {ValueKind::kReference, reader.U64()};
    case 0x15:  // ref_udata
      return {ValueKind::kReference, reader.Uleb()};
    case 0x0C:  // flag, strx1
    case 0x25:
      reader.Skip(1);
      return {};
    case 0x26:  // strx2
      reader.Skip(2);
      return {};
    case 0x27:  // strx3
      reader.Skip(3);
      return {};
    case 0x1C:  // ref_sup4, strx4
    case 0x28:
      reader.Skip(4);
      return {};
    case 0x20:  // ref_sig8, ref_sup8
    case 0x24:
      reader.Skip(8);
      return {};
    case 0x1E:  // data16
      reader.Skip(16);
      return {};
    case 0x1A:  // strx, loclistx, GNU_str_index
    case 0x22:
    case 0x1F02:
      reader.Uleb();
      return {};
    case 0x0A:  // block1
      reader.Skip(reader.U8());
      return {};
    case 0x03:  // block2
      reader.Skip(reader.U16());
      return {};
    case 0x04:  // block4
      reader.Skip(reader.U32());
      return {};
    case 0x09:  // block, exprloc
    case 0x18:
      reader.Skip(reader.Uleb());
      return {};
    case 0x19:  // flag_present
      return {};
    case kFormIndirect: {
      std::uint64_t actual = reader.Uleb();
      if (actual != kFormIndirect && actual != kFormImplicitConst)
        return ReadValue(reader, actual, 0, unit);
      reader.Fail();
      return {};
    }
    default:
      reader.Fail();
      return {};
  }
}

// The address a value names, an index into .debug_addr resolved; false when it names none.
bool AddressOf(Value value, const InfoUnit& unit, const Image& image, std::uint64_t& address) {
  if (value.kind == ValueKind::kAddress) {
    address = value.number;
    return true;
  }
  std::uint64_t size = image.debug_addr.size;
  if (value.kind != ValueKind::kAddressIndex || unit.addr_base > size ||
      value.number >= (size - unit.addr_base) / unit.address_size)
    return false;
  Reader entry(Slice(image.debug_addr, unit.addr_base + value.number * unit.address_size,
                     unit.address_size));
  address = entry.Unsigned(unit.address_size);
  return entry.Ok();
}

// Gathers the code ranges of the outermost inlined calls of one unit, each with its call's line.
class InlinedCallCollector {
 public:
  InlinedCallCollector(const Image& image, const InfoUnit& unit, std::size_t file_count,
                       RawVector<LineTable::InlinedCall>& calls)
      : image_(image), unit_(unit), file_count_(file_count), calls_(calls) {}

  void Add(Value low, Value high, Value ranges, Value file, Value line);

 private:
  void AddRange(std::uint64_t begin, std::uint64_t end) {
    if (begin < end && calls_.size() < kMaxInlinedCalls)
      calls_.push_back({begin, end, line_, file_});
  }
  Reader ListAt(Bytes section, std::uint64_t offset) const {
    return Reader(Slice(section, offset, offset <= section.size ? section.size - offset : 0));
  }
  std::uint64_t IndexedAddress(std::uint64_t index) const {
    std::uint64_t address = 0;
    AddressOf({ValueKind::kAddressIndex, index}, unit_, image_, address);
    return address;
  }
  void AddRangeList(Value ranges);
  void AddVersion5List(Reader list);
  void AddVersion4List(Reader list);

  const Image& image_;
  const InfoUnit& unit_;
  std::size_t file_count_;
  RawVector<LineTable::InlinedCall>& calls_;
  std::size_t entries_left_ = kMaxRangeEntriesRead;
  std::uint32_t line_ = 0, file_ = 0;  // of the call being added
};

void InlinedCallCollector::Add(Value low, Value high, Value ranges, Value file, Value line) {
  if (file.kind != ValueKind::kConstant || file.number >= file_count_ ||
      line.kind != ValueKind::kConstant || line.number == 0 ||
      line.number > std::numeric_limits<std::uint32_t>::max())
    return;
  file_ = static_cast<std::uint32_t>(file.number);
  line_ = static_cast<std::uint32_t>(line.number);
  if (ranges.kind != ValueKind::kNone) return AddRangeList(ranges);
  std::uint64_t begin, end;
  if (!AddressOf(low, unit_, image_, begin)) return;
  if (high.kind == ValueKind::kConstant)
    AddRange(begin, begin + high.number);  // a length
  else if (AddressOf(high, unit_, image_, end))
    AddRange(begin, end);
}

void InlinedCallCollector::AddRangeList(Value ranges) {
  if (ranges.kind == ValueKind::kRangeListIndex) {
    // An index into the offsets that follow the unit's list table header, which count from
    // there too.
    if (ranges.number >= image_.debug_rnglists.size / unit_.offset_size) return;
    Reader offset(Slice(image_.debug_rnglists,
                        unit_.rnglists_base + ranges.number * unit_.offset_size,
                        unit_.offset_size));
    std::uint64_t relative = offset.Unsigned(unit_.offset_size);
    if (offset.Ok()) AddVersion5List(ListAt(image_.debug_rnglists, unit_.rnglists_base + relative));
  } else if (ranges.kind == ValueKind::kOffset || ranges.kind == ValueKind::kConstant) {
    if (unit_.version >= 5)
      AddVersion5List(ListAt(image_.debug_rnglists, ranges.number));
    else
      AddVersion4List(ListAt(image_.debug_ranges, ranges.number));
  }
}

// A .debug_rnglists list: entries of a kind byte and operands, up to DW_RLE_end_of_list.
void InlinedCallCollector::AddVersion5List(Reader list) {
  std::uint64_t base = unit_.base_address;
  std::size_t width = unit_.address_size;
  for (; entries_left_ > 0 && list.Ok(); --entries_left_) {
    std::uint64_t begin, end;
    switch (list.U8()) {
      case 1:  // base_addressx
        base = IndexedAddress(list.Uleb());
        continue;
      case 2:  // startx_endx
        begin = IndexedAddress(list.Uleb());
        end = IndexedAddress(list.Uleb());
        break;
      case 3:  // startx_length
        begin = IndexedAddress(list.Uleb());
        end = begin + list.Uleb();
        break;
      case 4:  // offset_pair
        begin = base + list.Uleb();
        end = base + list.Uleb();
        break;
      case 5:  // base_address
        base = list.Unsigned(width);
        continue;
      case 6:  // start_end
        begin = list.Unsigned(width);
        end = list.Unsigned(width);
        break;
      case 7:  // start_length
        begin = list.Unsigned(width);
        end = begin + list.Uleb();
        break;
      default:  // end_of_list, or a kind no list holds
        return;
    }
    if (list.Ok()) AddRange(begin, end);
  }
}

// A .debug_ranges list: pairs of addresses up to a pair of zeros; a first address of all ones
// sets the base for the pairs after it.
void InlinedCallCollector::AddVersion4List(Reader list) {
  std::uint64_t base = unit_.base_address;
  std::size_t width = unit_.address_size;
  std::uint64_t base_marker = width == 8 ? ~0ull : 0xFFFFFFFFull;
  for (; entries_left_ > 0; --entries_left_) {
    std::uint64_t begin = list.Unsigned(width);
    std::uint64_t end = list.Unsigned(width);
    if (!list.Ok() || (begin == 0 && end == 0)) return;
    if (begin == base_marker)
      base = end;
    else
      AddRange(base + begin, base + end);
  }
}

// Reads a .debug_info unit's header; `entries` is left at its first entry. False when the unit
// is not one this reader knows (the section reader has moved past it all the same).
bool ReadInfoUnitHeader(Reader& section, InfoUnit& unit, Reader& entries) {
  unit.start = section.Data();
  std::uint64_t length = section.U32();
  bool dwarf64 = length == 0xFFFFFFFFu;
  if (dwarf64) length = section.U64();
  entries = section.Take(length);
  unit.offset_size = dwarf64 ? 8 : 4;
  unit.version = entries.U16();
  if (unit.version < 2 || unit.version > 5) return false;
  if (unit.version >= 5) {
    std::uint8_t type = entries.U8();
    unit.address_size = entries.U8();
    unit.abbrev_offset = entries.Unsigned(unit.offset_size);
    if (type != 1 && type != 3) return false;  // a full or partial unit, not types or split
  } else {
    unit.abbrev_offset = entries.Unsigned(unit.offset_size);
    unit.address_size = entries.U8();
  }
  return entries.Ok() && (unit.address_size == 4 || unit.address_size == 8);
}

// Walks the entries below a unit entry for the inlined calls that lie inside no other inlined
// call: the lines of those calls are lines of the routines the code was inlined into.
void CollectInlinedCalls(Reader& entries, const Abbreviations& abbreviations,
                         InlinedCallCollector& collector, const InfoUnit& unit) {
  std::uint64_t depth = 1;       // of the next entry: the unit entry's children are at 1
  std::uint64_t inlined_at = 0;  // depth of the outermost inlined call the walk is inside, or 0
  while (depth > 0 && entries.Ok() && !entries.AtEnd()) {
    std::uint64_t code = entries.Uleb();
    if (code == 0) {  // ends a list of children
      --depth;
      continue;
    }
    const Abbreviation* shape = abbreviations.Find(code);
    if (shape == nullptr) return;
    if (inlined_at >= depth) inlined_at = 0;  // the walk has left that call
    bool outermost = shape->tag == kTagInlined && inlined_at == 0;
    Value low, high, ranges, file, line, sibling;
    const AbbreviatedAttribute* attributes = abbreviations.Attributes(*shape);
    for (std::size_t i = 0; i < shape->attribute_count; ++i) {
      Value value = ReadValue(entries, attributes[i].form, attributes[i].implicit_value, unit);
      if (attributes[i].name == kAtSibling) sibling = value;
      if (attributes[i].name == kAtLowPc) low = value;
      if (attributes[i].name == kAtHighPc) high = value;
      if (attributes[i].name == kAtRanges) ranges = value;
      if (attributes[i].name == kAtCallFile) file = value;
      if (attributes[i].name == kAtCallLine) line = value;
    }
    if (outermost) {
      if (entries.Ok()) collector.Add(low, high, ranges, file, line);
      inlined_at = depth;
    }
    // What lies inside an outermost inlined call is not needed: go on after it, where it says.
    if (shape->has_children && outermost && sibling.kind == ValueKind::kReference &&
        entries.JumpTo(unit.start, sibling.number))
      continue;
    if (shape->has_children) ++depth;
  }
}

// Reads the outermost inlined calls of the .debug_info unit whose line program starts at
// `line_offset` in .debug_line, and sorts them by address.
void ReadInlinedCalls(const Image& image, std::uint64_t line_offset, std::size_t file_count,
                      RawVector<LineTable::InlinedCall>& calls) {
  Abbreviations abbreviations;
  Reader section(image.debug_info);
  while (!section.AtEnd() && section.Ok()) {
    InfoUnit unit;
    Reader entries(Bytes{});
    if (!ReadInfoUnitHeader(section, unit, entries) ||
        !abbreviations.Read(image.debug_abbrev, unit.abbrev_offset))
      continue;
    const Abbreviation* shape = abbreviations.Find(entries.Uleb());
    if (shape == nullptr || (shape->tag != kTagCompileUnit && shape->tag != kTagPartialUnit))
      continue;
    Value stmt_list, low;
    const AbbreviatedAttribute* attributes = abbreviations.Attributes(*shape);
    for (std::size_t i = 0; i < shape->attribute_count; ++i) {
      Value value = ReadValue(entries, attributes[i].form, attributes[i].implicit_value, unit);
      if (attributes[i].name == kAtStmtList) stmt_list = value;
      if (attributes[i].name == kAtLowPc) low = value;
      if (attributes[i].name == kAtAddrBase) unit.addr_base = value.number;
      if (attributes[i].name == kAtRnglistsBase) unit.rnglists_base = value.number;
    }
    if (!entries.Ok() || stmt_list.number != line_offset ||
        (stmt_list.kind != ValueKind::kOffset && stmt_list.kind != ValueKind::kConstant))
      continue;
    AddressOf(low, unit, image, unit.base_address);  // none: the lists hold whole addresses
    InlinedCallCollector collector(image, unit, file_count, calls);
    if (shape->has_children) CollectInlinedCalls(entries, abbreviations, collector, unit);
    break;
  }
  std::sort(calls.begin(), calls.end(),
            [](const LineTable::InlinedCall& a, const LineTable::InlinedCall& b) {
              return a.begin < b.begin;
            });
}

}  // namespace

LineTable::~LineTable() {
  Clear();
}

std::string_view LineTable::Name(NameRef name) const {
  return std::string_view(names_ + name.offset, name.size);
}

void LineTable::Clear() {
  std::free(rows_);
  std::free(routines_);
  std::free(names_);
  std::free(files_);
  std::free(inlined_calls_);
  rows_ = nullptr;
  routines_ = nullptr;
  names_ = nullptr;
  files_ = nullptr;
  inlined_calls_ = nullptr;
  row_count_ = routine_count_ = file_count_ = inlined_call_count_ = 0;
}

bool LineTable::Load(const std::uint8_t* data, std::size_t size, std::string_view anchor_name,
                     std::uintptr_t anchor_address) try {
  Clear();
  Bytes file{data, size};
  Image image;
  if (!ReadElf(file, image) && !ReadPe(file, image)) return false;

  const Symbol* anchor = nullptr;
  for (const Symbol& s : image.functions)
    if (s.name.find('.') == s.name.npos &&
        PlainName(s.name, image.leading_underscore) == anchor_name)
      anchor = &s;
  if (anchor == nullptr) return false;
  std::uint64_t anchor_link = anchor->address;

  // The unit whose lines cover the anchor routine.
  Unit unit;
  Reader section(image.debug_line);
  bool found = false;
  std::uint64_t unit_offset = 0;  // of its line program in .debug_line
  while (!section.AtEnd() && section.Ok() && !found) {
    unit.rows.clear();
    unit.files.clear();
    unit_offset = static_cast<std::uint64_t>(section.Data() - image.debug_line.data);
    if (!ReadUnit(section, image, unit)) return false;
    SortSequences(unit.rows);
    found = RowAt(unit.rows.data(), unit.rows.size(), anchor_link) != nullptr;
  }
  if (!found) return false;

  RawVector<char> names;
  RawVector<Routine> routines;
  auto keep_name = [&](std::string_view name) {
    auto at = static_cast<std::uint32_t>(names.size());
    names.insert(names.end(), name.begin(), name.end());
    return at;
  };
  RawVector<NameRef> files;
  for (std::string_view file : unit.files)
    files.push_back({keep_name(file), static_cast<std::uint32_t>(file.size())});
  for (const Symbol& s : image.functions) {
    if (!RowsCover(unit.rows.data(), unit.rows.size(), s.address, s.size)) continue;
    std::string_view name = PlainName(s.name, image.leading_underscore);
    routines.push_back(
        {s.address, s.size, {keep_name(name), static_cast<std::uint32_t>(name.size())}});
  }
  std::sort(routines.begin(), routines.end(),
            [](const Routine& a, const Routine& b) { return a.address < b.address; });
  RawVector<InlinedCall> inlined_calls;
  ReadInlinedCalls(image, unit_offset, unit.files.size(), inlined_calls);

  rows_ = CopyOut(unit.rows);
  routines_ = CopyOut(routines);
  names_ = CopyOut(names);
  files_ = CopyOut(files);
  inlined_calls_ = CopyOut(inlined_calls);
  if (!rows_ || !routines_ || !names_ || !files_ || (!inlined_calls_ && !inlined_calls.empty()))
    return Clear(), false;
  row_count_ = unit.rows.size();
  inlined_call_count_ = inlined_calls.size();
  routine_count_ = routines.size();
  file_count_ = files.size();
  load_offset_ = std::uint64_t{anchor_address} - anchor_link;
  return true;
} catch (const std::bad_alloc&) {
  Clear();
  return false;
}

bool LineTable::Find(std::uintptr_t address, CodeLocation& location) const {
  std::uint64_t link = std::uint64_t{address} - load_offset_;
  const Row* row = RowAt(rows_, row_count_, link);
  if (row == nullptr) return false;
  if (row->address == link) {
    const Row* first = row;
    while (first > rows_ && first[-1].address == link && !first[-1].end) --first;
    if (first > rows_ && !first[-1].end) row = first - 1;
  }
  const Routine* routines = routines_;
  const Routine* routine =
      std::upper_bound(routines, routines + routine_count_, link,
                       [](std::uint64_t a, const Routine& r) { return a < r.address; });
  if (routine == routines_ || link - routine[-1].address >= routine[-1].size) return false;
  --routine;
  location.routine = Name(routine->name);
  location.file = row->file < file_count_ ? Name(files_[row->file]) : std::string_view();
  location.line = row->line;
  // The instruction named: the call itself, one byte before the return address, where that lies
  // in the row named.
  std::uint64_t named = link > row->address ? link - 1 : link;
  if (const InlinedCall* call = InlinedCallAt(named)) {
    location.file = Name(files_[call->file]);
    location.line = call->line;
  }
  return true;
}

const LineTable::InlinedCall* LineTable::InlinedCallAt(std::uint64_t link) const {
  const InlinedCall* calls = inlined_calls_;
  const InlinedCall* after =
      std::upper_bound(calls, calls + inlined_call_count_, link,
                       [](std::uint64_t a, const InlinedCall& c) { return a < c.begin; });
  return after != calls && link < after[-1].end ? after - 1 : nullptr;
}

// --- The process's line information ---------------------------------------------------------

namespace {

constinit LineTable* process_table = nullptr;

// The executable's bytes, or an empty buffer; the caller frees it.
Bytes ReadExecutable() {
  os::Handle handle;
  if (os::OpenForReading(Argument(0), handle) != 0) return {};
  std::size_t capacity = 1 << 20, size = 0;
  auto* data = static_cast<std::uint8_t*>(std::malloc(capacity));
  for (std::size_t got = 1; data != nullptr && got > 0;) {
    if (size == capacity) {
      auto* grown = static_cast<std::uint8_t*>(std::realloc(data, capacity *= 2));
      if (grown == nullptr) std::free(data);
      data = grown;
      if (data == nullptr) break;
    }
    if (os::Read(handle, data + size, capacity - size, got) != 0) got = 0;
    size += got;
  }
  os::Close(handle);
  return Bytes{data, data ? size : 0};
}

}  // namespace

void StartLineInfo(const void* main_address) {
  Bytes image = ReadExecutable();
  void* storage = std::malloc(sizeof(LineTable));
  if (storage != nullptr && image.data != nullptr) {
    auto* table = new (storage) LineTable;
    if (table->Load(image.data, image.size, "main",
                    reinterpret_cast<std::uintptr_t>(main_address))) {
      process_table = table;
    } else {
      table->~LineTable();
      std::free(storage);
    }
  } else {
    std::free(storage);
  }
  std::free(const_cast<std::uint8_t*>(image.data));
}

void StopLineInfo() {
  if (process_table == nullptr) return;
  process_table->~LineTable();
  std::free(process_table);
  process_table = nullptr;
}

std::size_t DescribeCodeAddress(const void* address, char* out, std::size_t size) {
  CodeLocation location;
  if (process_table == nullptr ||
      !process_table->Find(reinterpret_cast<std::uintptr_t>(address), location))
    return 0;
  char number[16];
  int digits = 0;
  for (std::uint32_t n = location.line; digits == 0 || n != 0; n /= 10)
    number[digits++] = static_cast<char>('0' + n % 10);
  std::size_t length = 0;
  auto put = [&](std::string_view text) {
    for (char c : text)
      if (length + 1 < size) out[length++] = c;
  };
  bool is_main = location.routine == "main";
  for (char c : location.routine) {
    char shown = !is_main && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    put(std::string_view(&shown, 1));
  }
  put(", line ");
  while (digits > 0) put(std::string_view(&number[--digits], 1));
  put(" of ");
  put(location.file);
  return length;
}

// --- Routines by address -------------------------------------------------------------------

bool NameRoutines(const std::uint8_t* data, std::size_t size, std::string_view anchor_name,
                  std::uintptr_t anchor_address, const std::uintptr_t* addresses, std::size_t count,
                  std::string_view* names) try {
  Bytes file{data, size};
  Image image;
  if (!ReadElf(file, image) && !ReadPe(file, image)) return false;
  const Symbol* anchor = nullptr;
  for (const Symbol& s : image.functions)
    if (PlainName(s.name, image.leading_underscore) == anchor_name) anchor = &s;
  if (anchor == nullptr) return false;
  std::uint64_t load_offset = std::uint64_t{anchor_address} - anchor->address;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t link = std::uint64_t{addresses[i]} - load_offset;
    names[i] = {};
    for (const Symbol& s : image.functions)
      if (link >= s.address && link - s.address < s.size)
        names[i] = PlainName(s.name, image.leading_underscore);
  }
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace platform
