// Line information: names the program's own routines and source lines in call traces, read at
// run time from the debug information of the running executable (ELF or PE, DWARF versions 2-5).
// The program's own routines are those compiled in the same unit as its main routine. An address
// in code inlined into one of them is named by the line of the call in the routine's own source.
//
// Memory for the tables never comes from the heap tracer: the service outlives the tracer's
// report and must not show in it. Every failure is soft: missing or damaged information leaves
// addresses without names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The records of a table, known only to the service's own sources.
namespace lineinfo {
struct Row;
struct Routine;
struct NameRef;
struct InlinedCall;
}  // namespace lineinfo

// What the line information says about one code address.
struct CodeLocation {
  std::string_view routine;  // as the symbol table records it, without decoration
  std::string_view file;     // the source file's name without its directories
  std::uint32_t line = 0;
};

// The line table of one executable image.
class LineTable {
 public:
  LineTable() = default;
  LineTable(const LineTable&) = delete;
  LineTable& operator=(const LineTable&) = delete;
  ~LineTable();

  // Reads the image (the executable file's bytes) and keeps the lines and routines of the unit
  // that holds the routine named `anchor_name`; `anchor_address` is where that routine runs in
  // this process, which fixes the image's load offset. False when the image has nothing usable.
  bool Load(const std::uint8_t* image, std::size_t size, std::string_view anchor_name,
            std::uintptr_t anchor_address);
  // Looks up a return address: when it is the first byte of a source line, the line before it
  // is named, since the call it returns from belongs there. When the call lies in code inlined
  // into the routine, the line of the inlined call is named instead, with its file.
  bool Find(std::uintptr_t address, CodeLocation& location) const;
  void Clear();

 private:
  using Row = lineinfo::Row;
  using Routine = lineinfo::Routine;
  using NameRef = lineinfo::NameRef;
  using InlinedCall = lineinfo::InlinedCall;

  Row* rows_ = nullptr;  // sorted by address; an end-of-sequence row closes each range
  std::size_t row_count_ = 0;
  Routine* routines_ = nullptr;  // sorted by address
  std::size_t routine_count_ = 0;
  NameRef* files_ = nullptr;  // the unit's files, by the rows' file numbers
  std::size_t file_count_ = 0;
  InlinedCall* inlined_calls_ = nullptr;  // sorted by address
  std::size_t inlined_call_count_ = 0;
  char* names_ = nullptr;          // routine and file names
  std::uint64_t load_offset_ = 0;  // this process's addresses minus the image's own

  std::string_view Name(NameRef name) const;
  // The outermost inlined call whose code holds the address, if any.
  const InlinedCall* InlinedCallAt(std::uint64_t link) const;
};

// Starts the process's line information from the running executable; `main_address` is the
// program's main routine. The executable's tables are read when a call trace first needs a name;
// what that reading needs is set aside here, so it neither allocates nor fails for lack of memory.
void StartLineInfo(const void* main_address);
void StopLineInfo();
// Writes "ROUTINE, line N of FILE" for an address in the program's own routines and returns its
// length; 0 when the address has no line information. The routine's name is in capitals, the
// main routine's as "main".
std::size_t DescribeCodeAddress(const void* address, char* out, std::size_t size);

}  // namespace platform
