// The line program's state machine on hand-made .debug_line units of each version: every opcode
// it knows, the sorting of sequences, the row of an address, and damaged units. These are the
// service's internals, so the test includes its internal header.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/lineinfo/internal.h"

namespace {

using platform::lineinfo::Image;
using platform::lineinfo::LineUnit;
using platform::lineinfo::Reader;
using platform::lineinfo::ReadLineUnit;
using platform::lineinfo::Row;
using platform::lineinfo::RowAt;
using platform::lineinfo::SortSequences;

// Little-endian bytes, built field by field.
class Assembler {
 public:
  Assembler& Byte(std::uint64_t value) { return Fixed(value, 1); }
  Assembler& Fixed(std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      bytes.push_back(static_cast<std::uint8_t>(value >> 8 * i));
    return *this;
  }
  Assembler& Uleb(std::uint64_t value) {
    do {
      bytes.push_back(static_cast<std::uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
      value >>= 7;
    } while (value != 0);
    return *this;
  }
  Assembler& Sleb(std::int64_t value) {
    for (bool more = true; more;) {
      auto byte = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
      more = !((value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40)));
      bytes.push_back(more ? byte | 0x80 : byte);
    }
    return *this;
  }
  Assembler& Text(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return Byte(0);
  }
  Assembler& Append(const std::vector<std::uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

constexpr int kLineBase = -5, kLineRange = 14, kOpcodeBase = 13;

// A special opcode that advances the address by `address_step` and the line by `line_step`.
std::uint8_t Special(int address_step, int line_step) {
  return static_cast<std::uint8_t>(line_step - kLineBase + kLineRange * address_step + kOpcodeBase);
}

struct UnitShape {
  int version;
  std::size_t address_size;  // of the set-address operands, and of a version 5 header
  bool dwarf64;
  int line_range = kLineRange;
  bool file_table_without_formats = false;  // version 5: a file table that claims 2^40 entries
};

// A unit around `program`: two files, "a.c" and "b.c" in directories, which before version 5 are
// numbered from 1 and from version 5 on from 0.
std::vector<std::uint8_t> UnitBytes(const UnitShape& shape,
                                    const std::vector<std::uint8_t>& program) {
  Assembler header;                        // what follows the header's own length
  header.Byte(1);                          // minimum instruction length
  if (shape.version >= 4) header.Byte(1);  // operations per instruction
  header.Byte(1)
      .Byte(static_cast<std::uint8_t>(kLineBase))
      .Byte(shape.line_range)
      .Byte(kOpcodeBase);
  for (int arguments : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) header.Byte(arguments);
  if (shape.version >= 5) {
    header.Byte(1).Uleb(1).Uleb(0x08).Uleb(1).Text("/src");  // directories: path as a string
    if (shape.file_table_without_formats) {
      header.Byte(0).Uleb(std::uint64_t{1} << 40);  // entries of no bytes at all
    } else {
      header.Byte(2).Uleb(1).Uleb(0x08).Uleb(2).Uleb(0x0B);  // files: path, directory index
      header.Uleb(2).Text("a.c").Byte(0).Text("sub/b.c").Byte(0);
    }
  } else {
    header.Text("inc").Byte(0);  // one include directory
    header.Text("dir/a.c").Uleb(0).Uleb(0).Uleb(0).Text("b.c").Uleb(1).Uleb(0).Uleb(0).Byte(0);
  }
  std::size_t offset_size = shape.dwarf64 ? 8 : 4;
  Assembler body;
  body.Fixed(static_cast<std::uint64_t>(shape.version), 2);
  if (shape.version >= 5) body.Byte(shape.address_size).Byte(0);
  body.Fixed(header.bytes.size(), offset_size).Append(header.bytes).Append(program);
  Assembler unit;
  if (shape.dwarf64) unit.Fixed(0xFFFFFFFF, 4);
  unit.Fixed(body.bytes.size(), offset_size).Append(body.bytes);
  return unit.bytes;
}

// Three sequences: one that uses every opcode the machine acts on, one lower in memory, and one
// at address 0, of code the linker dropped.
std::vector<std::uint8_t> Program(std::size_t address_size) {
  Assembler p;
  auto set_address = [&](std::uint64_t address) {
    p.Byte(0).Uleb(1 + address_size).Byte(2).Fixed(address, address_size);
  };
  auto end_sequence = [&] { p.Byte(0).Uleb(1).Byte(1); };
  set_address(0x1000);
  p.Byte(Special(0, 1));           // row 0x1000, line 2
  p.Byte(2).Uleb(4);               // advance_pc
  p.Byte(3).Sleb(-1);              // advance_line
  p.Byte(1);                       // copy: row 0x1004, line 1
  p.Byte(4).Uleb(2);               // set_file
  p.Byte(8);                       // const_add_pc: (255 - 13) / 14 = 17
  p.Byte(9).Fixed(0x100, 2);       // fixed_advance_pc
  p.Byte(10).Byte(12).Uleb(0x80);  // set_prologue_end, set_isa: skipped by their operand counts
  p.Byte(0).Uleb(3).Byte(0x80).Fixed(0xFFFF, 2);  // an extended opcode it does not know
  p.Byte(Special(2, 3));                          // row 0x1117, line 4, file 2
  end_sequence();
  set_address(0x800);
  p.Byte(1);
  p.Byte(2).Uleb(0x10);
  end_sequence();
  set_address(0);
  p.Byte(1);
  p.Byte(2).Uleb(4);
  end_sequence();
  return p.bytes;
}

using RowFields = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, bool>;

std::vector<RowFields> Fields(const platform::lineinfo::RawVector<Row>& rows) {
  std::vector<RowFields> fields;
  for (const Row& row : rows) fields.emplace_back(row.address, row.line, row.file, row.end);
  return fields;
}

const std::vector<RowFields> kProgramRows = {
    {0x1000, 2, 1, false}, {0x1004, 1, 1, false}, {0x1117, 4, 2, false}, {0x1117, 4, 2, true},
    {0x800, 1, 1, false},  {0x810, 1, 1, true},   {0, 1, 1, false},      {4, 1, 1, true},
};

const UnitShape kShapes[] = {
    {2, 8, false}, {3, 4, false}, {4, 8, true}, {4, 4, false}, {5, 4, false}, {5, 8, true},
};

std::string Describe(const UnitShape& shape) {
  return "version " + std::to_string(shape.version) + ", " + std::to_string(shape.address_size) +
         "-byte addresses" + (shape.dwarf64 ? ", 64-bit DWARF" : "");
}

TEST(LineProgram, RunsEveryOpcodeInEachVersion) {
  for (const UnitShape& shape : kShapes) {
    SCOPED_TRACE(Describe(shape));
    std::vector<std::uint8_t> bytes = UnitBytes(shape, Program(shape.address_size));
    Reader section({bytes.data(), bytes.size()});
    LineUnit unit;
    ASSERT_TRUE(ReadLineUnit(section, Image{}, unit));
    EXPECT_TRUE(section.AtEnd());
    EXPECT_EQ(Fields(unit.rows), kProgramRows);
    std::vector<std::string_view> files(unit.files.begin(), unit.files.end());
    if (shape.version >= 5)
      EXPECT_EQ(files, (std::vector<std::string_view>{"a.c", "b.c"}));
    else
      EXPECT_EQ(files, (std::vector<std::string_view>{"", "a.c", "b.c"}));
  }
}

TEST(LineProgram, SortedSequencesGiveTheRowOfEachAddress) {
  std::vector<std::uint8_t> bytes = UnitBytes({4, 8, false}, Program(8));
  Reader section({bytes.data(), bytes.size()});
  LineUnit unit;
  ASSERT_TRUE(ReadLineUnit(section, Image{}, unit));
  SortSequences(unit.rows);
  EXPECT_EQ(Fields(unit.rows), (std::vector<RowFields>{{0x800, 1, 1, false},
                                                       {0x810, 1, 1, true},
                                                       {0x1000, 2, 1, false},
                                                       {0x1004, 1, 1, false},
                                                       {0x1117, 4, 2, false},
                                                       {0x1117, 4, 2, true}}));
  const struct {
    std::uint64_t address;
    std::uint32_t line;  // 0: no row holds the address
  } kCases[] = {
      {0x7FF, 0},  {0x800, 1},  {0x80F, 1},  {0x810, 0},  // a sequence's end covers nothing
      {0xFFF, 0},  {0x1000, 2}, {0x1003, 2}, {0x1004, 1},
      {0x1116, 1}, {0x1117, 0},  // the last line and the end at one address
      {0, 0},      {2, 0},       // the dropped sequence
  };
  for (const auto& c : kCases) {
    const Row* row = RowAt(unit.rows.data(), unit.rows.size(), c.address);
    EXPECT_EQ(row ? row->line : 0, c.line) << std::hex << c.address;
  }
}

TEST(LineProgram, DamagedUnitsAreRefused) {
  std::vector<std::uint8_t> program = Program(4);
  std::vector<std::uint8_t> cut_in_operand = program;
  cut_in_operand.push_back(2);  // advance_pc, without its operand
  std::vector<std::uint8_t> past_the_end = UnitBytes({4, 4, false}, program);
  past_the_end.pop_back();
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } kCases[] = {
      {"version 1", UnitBytes({1, 4, false}, program)},
      {"version 6", UnitBytes({6, 4, false}, program)},
      {"line range 0", UnitBytes({4, 4, false, 0}, program)},
      // Refused at once rather than made room for: each entry would take no byte of the table.
      {"more files than the table has bytes", UnitBytes({5, 4, false, kLineRange, true}, program)},
      {"an operand cut off", UnitBytes({4, 4, false}, cut_in_operand)},
      {"a length past the section", past_the_end},
      {"nothing", {}},
  };
  for (const auto& c : kCases) {
    Reader section({c.bytes.data(), c.bytes.size()});
    LineUnit unit;
    EXPECT_FALSE(ReadLineUnit(section, Image{}, unit)) << c.what;
  }
}

}  // namespace
