// DWARF debugging entries (.debug_info, versions 2-5): unit headers, abbreviation tables and
// attribute values, read as far as the inlined calls need them.
#include <algorithm>

#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {
namespace {

// Decodes .debug_info down to numbers and addresses. ReadInfoUnitHeader comes first: it cuts one
// unit out of the section and records the sizes and abbreviation offset that the other steps
// depend on. Abbreviations::Read then loads the table at that offset, and Find maps an entry's
// code to the shape whose name and form pairs tell how to walk the entry. ReadValue consumes one
// attribute per call, and AddressOf resolves an address or an index, for which unit.addr_base must
// already be set, since the header does not supply it.
constexpr std::uint64_t kFormIndirect = 0x16, kFormImplicitConst = 0x21;

}  // namespace

bool Abbreviations::Read(Bytes section, std::uint64_t offset) {
  if (offset == offset_) return true;
  // No table counts as loaded until the parse has succeeded; otherwise a failed read would pass
  // for a hit on the next call with the same offset.
  offset_ = ~0ull;
  shapes_.clear();
  attributes_.clear();
  if (offset >= section.size) return false;
  Reader reader(Bytes{section.data + offset, section.size - static_cast<std::size_t>(offset)});
  for (std::uint64_t code; (code = reader.Uleb()) != 0;) {
    // The budget is not refilled here, so it limits the abbreviations parsed over successive
    // calls, not per table.
    if (budget_ == 0) return false;
    --budget_;
    // Braces evaluate left to right, so the tag is read before the children flag, as the bytes
    // lie.
    Abbreviation shape{code, reader.Uleb(), reader.U8() != 0, attributes_.size(), 0};
    for (;;) {
      std::uint64_t name = reader.Uleb();
      std::uint64_t form = reader.Uleb();
      if (!reader.Ok()) return false;
      if (name == 0 && form == 0) break;
      // An implicit constant stands in the table and takes no bytes in the entry, so it is kept
      // here for ReadValue.
      attributes_.push_back({name, form, form == kFormImplicitConst ? reader.Sleb() : 0});
    }
    // All shapes share one attribute array: a shape that starts at 5 and leaves the array 8 long
    // owns 5, 6 and 7.
    shape.attribute_count = attributes_.size() - shape.first_attribute;
    shapes_.push_back(shape);
  }
  if (!reader.Ok()) return false;
  std::sort(shapes_.begin(), shapes_.end(),
            [](const Abbreviation& a, const Abbreviation& b) { return a.code < b.code; });
  offset_ = offset;
  return true;
}

// Tries slot code - 1, then a binary search that relies on the sort in Read. Code 0 wraps to a
// huge index, misses the slot and yields null, since Read stores no zero code. The pointer holds
// only until Read loads another table.
const Abbreviation* Abbreviations::Find(std::uint64_t code) const {
  // Codes usually run 1, 2, 3, ...
  if (code - 1 < shapes_.size() && shapes_[code - 1].code == code) return &shapes_[code - 1];
  auto at = std::lower_bound(shapes_.begin(), shapes_.end(), code,
                             [](const Abbreviation& a, std::uint64_t c) { return a.code < c; });
  return at != shapes_.end() && at->code == code ? &*at : nullptr;
}

bool ReadInfoUnitHeader(Reader& section, InfoUnit& unit, Reader& entries) {
  unit.start = section.Data();
  std::uint64_t length = section.U32();
  bool dwarf64 = length == 0xFFFFFFFFu;
  if (dwarf64) length = section.U64();
  // This moves section past the whole unit before the version and type are checked, so a caller
  // can go on to the next unit after a refusal.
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

// Attributes follow one another without lengths, so each form must consume exactly its own bytes,
// even where the value is dropped and an empty Value returned. One wrong size would misread the
// rest of the entry.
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
      // The form gives the width: 0x29 reads 1 byte, 0x2C reads 4.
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
      // Refusing a second indirection keeps the recursion one level deep. An implicit constant is
      // refused because its value would have to come from the abbreviation table.
      if (actual != kFormIndirect && actual != kFormImplicitConst)
        return ReadValue(reader, actual, 0, unit);
      reader.Fail();
      return {};
    }
    default:
      // The size of an unknown form is unknown too, so nothing after it could be located.
      reader.Fail();
      return {};
  }
}

bool AddressOf(Value value, const InfoUnit& unit, const Image& image, std::uint64_t& address) {
  if (value.kind == ValueKind::kAddress) {
    address = value.number;
    return true;
  }
  std::uint64_t size = image.debug_addr.size;
  // The base is checked first so that the subtraction cannot wrap, and dividing avoids an
  // overflowing product. With size 40, base 8 and 8-byte addresses there are 4 slots, so index 3
  // is the last.
  if (value.kind != ValueKind::kAddressIndex || unit.addr_base > size ||
      value.number >= (size - unit.addr_base) / unit.address_size)
    return false;
  Reader entry(Slice(image.debug_addr, unit.addr_base + value.number * unit.address_size,
                     unit.address_size));
  address = entry.Unsigned(unit.address_size);
  return entry.Ok();
}

}  // namespace platform::lineinfo
