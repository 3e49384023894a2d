// PE images, 32 and 64 bits: the section table for the debug sections and the COFF symbol table,
// which the linker keeps for the debug information, for the functions.
#include <algorithm>

#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {
namespace {

// A name of up to 8 characters in a fixed field, padded with NULs.
std::string_view FixedName(Reader field) {
  std::string_view name(reinterpret_cast<const char*>(field.Data()), field.Remaining());
  return name.substr(0, name.find('\0'));
}

}  // namespace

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

}  // namespace platform::lineinfo
