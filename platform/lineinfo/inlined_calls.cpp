// Inlined calls: the code ranges of the outermost DW_TAG_inlined_subroutine entries of a unit,
// each with the line of its call in the routine the code was inlined into.
#include <algorithm>
#include <limits>

#include "platform/lineinfo/internal.h"

namespace platform::lineinfo {
namespace {

// Bounds on the work and memory that damaged entries can cause at start-up: range-list entries
// read, and inlined code ranges kept. Real images stay far below them.
constexpr std::size_t kMaxRangeEntriesRead = 1 << 20;
constexpr std::size_t kMaxInlinedCalls = 1 << 16;

// Gathers the code ranges of the outermost inlined calls of one unit, each with its call's line.
class InlinedCallCollector {
 public:
  InlinedCallCollector(const Image& image, const InfoUnit& unit, std::size_t file_count,
                       RawVector<InlinedCall>& calls)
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
  RawVector<InlinedCall>& calls_;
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

}  // namespace

void ReadInlinedCalls(const Image& image, std::uint64_t line_offset, std::size_t file_count,
                      RawVector<InlinedCall>& calls) {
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
            [](const InlinedCall& a, const InlinedCall& b) { return a.begin < b.begin; });
}

}  // namespace platform::lineinfo
