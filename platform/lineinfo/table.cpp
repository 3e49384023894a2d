// The line table of one image: the unit that holds the anchor routine, its rows, routines,
// files and inlined calls, and the lookups in it; and the routines of a symbol table by address.
#include <algorithm>
#include <cstring>

#include "platform/lineinfo/internal.h"
#include "platform/lineinfo/lineinfo.h"
#include "platform/lineinfo/lineinfo_testing.h"

namespace platform {
namespace {

using lineinfo::Bytes;
using lineinfo::Image;
using lineinfo::InlinedCall;
using lineinfo::LineUnit;
using lineinfo::NameRef;
using lineinfo::PlainName;
using lineinfo::RawVector;
using lineinfo::Reader;
using lineinfo::Routine;
using lineinfo::Row;
using lineinfo::RowAt;
using lineinfo::Symbol;

// Turns an executable's symbols and line programs into compact sorted arrays and answers address
// lookups from them. Load finds the anchor symbol, reads line units until one covers it, gathers
// that unit's names, routines and inlined calls in vectors, and copies them into blocks the table
// owns. Find moves a run-time address back to the image's own addresses and searches those arrays.
// NameRoutines works straight from the symbols and keeps no table.
template <typename T>
T* CopyOut(const RawVector<T>& items) {
  // Null therefore means either no items or no memory; a caller that accepts an empty list must
  // check the vector too.
  if (items.empty()) return nullptr;
  auto* copy = static_cast<T*>(lineinfo::Allocate(items.size() * sizeof(T)));
  if (copy) std::memcpy(static_cast<void*>(copy), items.data(), items.size() * sizeof(T));
  return copy;
}

}  // namespace

LineTable::~LineTable() {
  Clear();
}

std::string_view LineTable::Name(NameRef name) const {
  return std::string_view(names_ + name.offset, name.size);
}

void LineTable::Clear() {
  lineinfo::Release(inlined_calls_);  // the reverse of their allocation, for a room's sake
  lineinfo::Release(files_);
  lineinfo::Release(names_);
  lineinfo::Release(routines_);
  lineinfo::Release(rows_);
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
  if (!lineinfo::ReadImage(file, image)) return false;

  const Symbol* anchor = nullptr;
  // Names with a dot, such as main.cold, are split-off pieces whose address would give a wrong
  // load offset. With several matches the last one counts.
  for (const Symbol& s : image.functions)
    if (s.name.find('.') == s.name.npos &&
        PlainName(s.name, image.leading_underscore) == anchor_name)
      anchor = &s;
  if (anchor == nullptr) return false;
  std::uint64_t anchor_link = anchor->address;

  // The unit whose lines cover the anchor routine.
  LineUnit unit;
  Reader section(image.debug_line);
  bool found = false;
  std::uint64_t unit_offset = 0;  // of its line program in .debug_line
  // Each ReadLineUnit moves `section` on to the next unit, and `unit` is reused, so when the loop
  // stops with `found` set it holds the anchor's unit. The offset is taken before the read, while
  // `section` still stands at the unit's start.
  while (!section.AtEnd() && section.Ok() && !found) {
    unit.rows.clear();
    unit.files.clear();
    unit_offset = static_cast<std::uint64_t>(section.Data() - image.debug_line.data);
    if (!lineinfo::ReadLineUnit(section, image, unit)) return false;
    lineinfo::SortSequences(unit.rows);
    found = RowAt(unit.rows.data(), unit.rows.size(), anchor_link) != nullptr;
  }
  if (!found) return false;

  RawVector<char> names;
  RawVector<Routine> routines;
  // Names are kept as offsets into one block, because pointers would dangle when the vector grows:
  // after "a.c" is stored at 0, "main" goes to 3.
  auto keep_name = [&](std::string_view name) {
    auto at = static_cast<std::uint32_t>(names.size());
    names.insert(names.end(), name.begin(), name.end());
    return at;
  };
  RawVector<NameRef> files;
  for (std::string_view file : unit.files)
    files.push_back({keep_name(file), static_cast<std::uint32_t>(file.size())});
  for (const Symbol& s : image.functions) {
    // Symbols cover the whole image; this keeps just the routines that the chosen unit's rows
    // cover.
    if (!RowsCover(unit.rows.data(), unit.rows.size(), s.address, s.size)) continue;
    std::string_view name = PlainName(s.name, image.leading_underscore);
    routines.push_back(
        {s.address, s.size, {keep_name(name), static_cast<std::uint32_t>(name.size())}});
  }
  // Find searches the routines by halving, which needs this order.
  std::sort(routines.begin(), routines.end(),
            [](const Routine& a, const Routine& b) { return a.address < b.address; });
  RawVector<InlinedCall> inlined_calls;
  lineinfo::ReadInlinedCalls(image, unit_offset, unit.files.size(), inlined_calls);

  rows_ = CopyOut(unit.rows);
  routines_ = CopyOut(routines);
  names_ = CopyOut(names);
  files_ = CopyOut(files);
  inlined_calls_ = CopyOut(inlined_calls);
  // An empty list of rows, routines, names or files also fails the load, as its copy is null.
  // Inlined calls alone may be absent. Clear then releases whichever copies were made.
  if (!rows_ || !routines_ || !names_ || !files_ || (!inlined_calls_ && !inlined_calls.empty()))
    return Clear(), false;
  row_count_ = unit.rows.size();
  inlined_call_count_ = inlined_calls.size();
  routine_count_ = routines.size();
  file_count_ = files.size();
  // Unsigned arithmetic, so an image running below its linked address works too: the difference
  // wraps here and wraps back in Find. An anchor linked at 0x1000 and running at 0x5000 gives
  // 0x4000.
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
  // upper_bound gives the first routine past the address, so the candidate is the one before it;
  // an address in a gap after that routine fails the size test. `location` is written only past
  // this point.
  if (routine == routines_ || link - routine[-1].address >= routine[-1].size) return false;
  --routine;
  location.routine = Name(routine->name);
  // A file number outside the list costs only the file's name; the line is still given.
  location.file = row->file < file_count_ ? Name(files_[row->file]) : std::string_view();
  location.line = row->line;
  // The instruction named: the call itself, one byte before the return address, where that lies
  // in the row named.
  std::uint64_t named = link > row->address ? link - 1 : link;
  if (const InlinedCall* call = InlinedCallAt(named)) {
    // This index is not checked as the row's is, so the inlined calls must hold only file numbers
    // below file_count_.
    location.file = Name(files_[call->file]);
    location.line = call->line;
  }
  return true;
}

// Only the last call beginning at or before the address is tested, which relies on ranges that are
// sorted and do not overlap. With [0x10, 0x20) and [0x30, 0x40), 0x25 picks the first, fails its
// end and gives null.
const InlinedCall* LineTable::InlinedCallAt(std::uint64_t link) const {
  const InlinedCall* calls = inlined_calls_;
  const InlinedCall* after =
      std::upper_bound(calls, calls + inlined_call_count_, link,
                       [](std::uint64_t a, const InlinedCall& c) { return a < c.begin; });
  return after != calls && link < after[-1].end ? after - 1 : nullptr;
}

// --- Routines by address -------------------------------------------------------------------

bool NameRoutines(const std::uint8_t* data, std::size_t size, std::string_view anchor_name,
                  std::uintptr_t anchor_address, const std::uintptr_t* addresses, std::size_t count,
                  std::string_view* names) try {
  Bytes file{data, size};
  Image image;
  if (!lineinfo::ReadImage(file, image)) return false;
  const Symbol* anchor = nullptr;
  for (const Symbol& s : image.functions)
    if (PlainName(s.name, image.leading_underscore) == anchor_name) anchor = &s;
  if (anchor == nullptr) return false;
  std::uint64_t load_offset = std::uint64_t{anchor_address} - anchor->address;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t link = std::uint64_t{addresses[i]} - load_offset;
    // Cleared first, so an address no symbol holds gets an empty name. The scan does not stop at a
    // match: where symbols overlap, the last one names the address.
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
