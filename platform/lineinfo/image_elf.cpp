// ELF images, 32 and 64 bits, little-endian: the section headers for the debug sections and the
// symbol table for the functions.
#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {

// Checks the identification bytes, finds the section table through the header, then walks it once.
// Each section with bytes in the file is offered to KeepDebugSection, and a symbol table also adds
// its functions to the image. The name table has to be located before the walk, because sections
// are recognised by name.
bool ReadElf(Bytes file, Image& image) {
  Reader ident(file);
  if (ident.U32() != 0x464C457Fu) return false;  // "\x7F" "ELF"
  std::uint8_t elf_class = ident.U8();
  if (ident.U8() != 1 || (elf_class != 1 && elf_class != 2)) return false;  // little-endian only
  bool wide = elf_class == 2;
  std::size_t word = wide ? 8 : 4;

  // The section table offset lies at byte 40 in the 64-bit header and at 32 in the 32-bit one.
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
    // Widening the index keeps the product from wrapping at 32 bits.
    Reader r(Slice(file, section_offset + std::uint64_t{index} * entry_size, entry_size));
    ElfSection s{};
    s.name = r.U32();
    s.type = r.U32();
    r.Skip(2 * word);  // flags, address
    s.offset = r.Unsigned(word);
    s.size = r.Unsigned(word);
    s.link = r.U32();
    // Type 0 keeps a truncated header from being taken for a symbol table.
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
    // A symbol table names its own string table through link; section names come from a different
    // one.
    ElfSection strings = section(s.link);
    Bytes string_bytes = Slice(file, strings.offset, strings.size);
    Reader symbols(bytes);
    while (symbols.Remaining() >= (wide ? 24u : 16u)) {
      Symbol symbol{};
      std::uint32_t name = symbols.U32();
      std::uint8_t info;
      // The 64-bit record puts info before address and size, the 32-bit one after them.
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
      // The low four bits hold the type, so 0x12 counts as a function whatever its binding;
      // functions without a size are dropped.
      if ((info & 0xF) == 2 && symbol.size > 0) image.functions.push_back(symbol);  // STT_FUNC
    }
  }
  return true;
}

}  // namespace platform::lineinfo
