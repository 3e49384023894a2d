// DWARF line programs (.debug_line, versions 2-5): a unit's header, then the state machine that
// turns its opcodes into rows of address, file and line.
#include <algorithm>

#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {
namespace {

std::string_view WithoutDirectories(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == path.npos ? path : path.substr(slash + 1);
}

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
  // Every entry takes at least a byte of the table (a path is never empty of encoding), so a
  // count beyond what is left is damage, not a reason to make room for it.
  if (count > reader.Remaining()) return false;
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

// What a unit's header says about decoding its line program.
struct LineProgramHeader {
  // Before version 5 the header does not say how wide addresses are; an image of the other
  // width than this process's must be readable too, so the width is the set-address operand's.
  std::size_t address_size = 8;
  std::uint8_t min_instruction = 0;
  std::int8_t line_base = 0;
  std::uint8_t line_range = 0;
  std::uint8_t opcode_base = 0;
  std::uint8_t argument_counts[256] = {};  // of the standard opcodes, by opcode
};

// The file table of a header before version 5, after its include directories: each name with
// its directory index, time and size. File numbers start at 1.
void ReadFileNamesBeforeVersion5(Reader& header, RawVector<std::string_view>& files) {
  while (header.Ok() && !header.CString().empty()) {
  }
  files.push_back({});
  for (;;) {
    std::string_view name = header.CString();
    if (name.empty() || !header.Ok()) break;
    header.Uleb();
    header.Uleb();
    header.Uleb();
    files.push_back(WithoutDirectories(name));
  }
}

// Reads the header of a unit's line program, after its version, and its file names; `program`
// is left at the first opcode. False when the header is damaged.
bool ReadLineProgramHeader(Reader& program, std::uint16_t version, bool dwarf64, const Image& image,
                           LineProgramHeader& header, RawVector<std::string_view>& files) {
  if (version >= 5) {
    header.address_size = program.U8();
    program.U8();  // segment selector size
  }
  Reader fields = program.Take(program.Unsigned(dwarf64 ? 8 : 4));
  header.min_instruction = fields.U8();
  if (version >= 4) fields.U8();  // operations per instruction: one on these targets
  fields.U8();                    // default_is_stmt: every row counts here
  header.line_base = static_cast<std::int8_t>(fields.U8());
  header.line_range = fields.U8();
  header.opcode_base = fields.U8();
  for (int op = 1; op < header.opcode_base; ++op) header.argument_counts[op] = fields.U8();
  if (!fields.Ok() || header.line_range == 0 || header.opcode_base == 0) return false;

  if (version >= 5) {
    RawVector<std::string_view> directories;
    if (!ReadEntries(fields, dwarf64, image, directories) ||
        !ReadEntries(fields, dwarf64, image, files))
      return false;
  } else {
    ReadFileNamesBeforeVersion5(fields, files);
  }
  return fields.Ok();
}

// The line program's registers, and the rows it emits.
class LineStateMachine {
 public:
  LineStateMachine(const LineProgramHeader& header, RawVector<Row>& rows)
      : header_(header), rows_(rows) {}

  // Runs the program to its end; false when it is damaged.
  bool Run(Reader& program);

 private:
  void Special(std::uint8_t op);
  void Extended(Reader& program);
  void Standard(std::uint8_t op, Reader& program);
  void EmitRow(bool end) {
    rows_.push_back(
        {address_, static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(file_), end});
  }
  void Reset() {
    address_ = 0;
    line_ = 1;
    file_ = 1;
  }

  const LineProgramHeader& header_;
  RawVector<Row>& rows_;
  std::uint64_t address_ = 0;
  std::int64_t line_ = 1;
  std::uint64_t file_ = 1;
};

bool LineStateMachine::Run(Reader& program) {
  while (!program.AtEnd() && program.Ok()) {
    std::uint8_t op = program.U8();
    if (op >= header_.opcode_base)
      Special(op);
    else if (op == 0)
      Extended(program);
    else
      Standard(op, program);
  }
  return program.Ok();
}

// A special opcode: advances address and line at once and emits a row.
void LineStateMachine::Special(std::uint8_t op) {
  std::uint8_t adjusted = op - header_.opcode_base;
  address_ += static_cast<std::uint64_t>(adjusted / header_.line_range) * header_.min_instruction;
  line_ += header_.line_base + adjusted % header_.line_range;
  EmitRow(false);
}

// An extended opcode, with its length: the end of a sequence or a new address; the others are
// skipped whole.
void LineStateMachine::Extended(Reader& program) {
  Reader extended = program.Take(program.Uleb());
  std::uint8_t sub = extended.U8();
  if (sub == 1) {  // end_sequence
    EmitRow(true);
    Reset();
  } else if (sub == 2) {  // set_address
    address_ = extended.Unsigned(std::min<std::size_t>(extended.Remaining(), header_.address_size));
  }
}

// A standard opcode; those that do not move address, line or file are skipped by their
// operand counts.
void LineStateMachine::Standard(std::uint8_t op, Reader& program) {
  switch (op) {
    case 1:  // copy
      EmitRow(false);
      break;
    case 2:  // advance_pc
      address_ += program.Uleb() * header_.min_instruction;
      break;
    case 3:  // advance_line
      line_ += program.Sleb();
      break;
    case 4:  // set_file
      file_ = program.Uleb();
      break;
    case 8:  // const_add_pc: the address step of special opcode 255
      address_ += static_cast<std::uint64_t>((255 - header_.opcode_base) / header_.line_range) *
                  header_.min_instruction;
      break;
    case 9:  // fixed_advance_pc
      address_ += program.U16();
      break;
    default:
      for (int i = 0; i < header_.argument_counts[op]; ++i) program.Uleb();
  }
}

}  // namespace

bool ReadLineUnit(Reader& section, const Image& image, LineUnit& unit) {
  std::uint64_t length = section.U32();
  bool dwarf64 = length == 0xFFFFFFFFu;
  if (dwarf64) length = section.U64();
  Reader program = section.Take(length);
  std::uint16_t version = program.U16();
  if (!program.Ok() || version < 2 || version > 5) return false;
  LineProgramHeader header;
  if (!ReadLineProgramHeader(program, version, dwarf64, image, header, unit.files)) return false;
  return LineStateMachine(header, unit.rows).Run(program);
}

const Row* RowAt(const Row* rows, std::size_t count, std::uint64_t address) {
  const Row* after = std::upper_bound(rows, rows + count, address,
                                      [](std::uint64_t a, const Row& r) { return a < r.address; });
  return after == rows || after[-1].end ? nullptr : after - 1;
}

bool RowsCover(const Row* rows, std::size_t count, std::uint64_t begin, std::uint64_t size) {
  if (RowAt(rows, count, begin)) return true;
  const Row* next = std::lower_bound(rows, rows + count, begin,
                                     [](const Row& r, std::uint64_t a) { return r.address < a; });
  return next != rows + count && !next->end && next->address - begin < size;
}

void SortSequences(RawVector<Row>& rows) {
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
  RawVector<Row> sorted;
  sorted.reserve(rows.size());
  for (const Sequence& s : sequences)
    sorted.insert(sorted.end(), rows.begin() + static_cast<std::ptrdiff_t>(s.first),
                  rows.begin() + static_cast<std::ptrdiff_t>(s.first + s.count));
  rows.swap(sorted);
}

}  // namespace platform::lineinfo
