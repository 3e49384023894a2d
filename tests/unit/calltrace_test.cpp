// Call traces checked against this test program's own symbol table: a heap block allocated three
// calls deep, and an error raised there, record those three routines in order, starting at the
// allocating or raising call; a damage report made there names them after the tracer's frames.
#include "platform/calltrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/heaptrace.h"
#include "platform/testing/lineinfo.h"

// What the innermost of the three routines does.
struct Deed {
  enum Kind { kAllocate, kRaise, kWriteFinalReport } kind;
  platform::HeapTracer* tracer = nullptr;
};

// At file scope, so that their symbols carry their plain names. None may be inlined, and none may
// end in a jump to the next (the code after each call keeps it a call), or a frame would be
// missing from the trace.
[[gnu::noinline]] char* TracedInnermost(const Deed& deed) {
  if (deed.kind == Deed::kRaise) throw platform::Exception("raised three calls deep");
  if (deed.kind == Deed::kWriteFinalReport) {
    deed.tracer->WriteFinalReport(0);
    return nullptr;
  }
  char* block = new char[24];
  asm volatile("" ::: "memory");
  return block;
}

[[gnu::noinline]] char* TracedMiddle(const Deed& deed) {
  char* block = TracedInnermost(deed);
  asm volatile("" ::: "memory");
  return block;
}

[[gnu::noinline]] char* TracedOutermost(const Deed& deed) {
  char* block = TracedMiddle(deed);
  asm volatile("" ::: "memory");
  return block;
}

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kThreeCallsDeep = {"TracedInnermost", "TracedMiddle",
                                                  "TracedOutermost"};

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> OwnImage() {
  std::vector<std::uint8_t> image = ReadFile(testing::internal::GetArgvs()[0]);
  return image.empty() ? ReadFile(testing::internal::GetArgvs()[0] + ".exe") : image;
}

// The routines that hold the addresses of a trace, by the symbol table. Each address is a return
// address: the byte before it belongs to the call.
std::vector<std::string> RoutinesOf(const std::vector<std::uintptr_t>& trace) {
  std::vector<std::uint8_t> image = OwnImage();
  std::vector<std::uintptr_t> addresses;
  for (std::uintptr_t address : trace) addresses.push_back(address - 1);
  std::vector<std::string_view> names(addresses.size());
  if (!platform::NameRoutines(image.data(), image.size(), "TracedOutermost",
                              reinterpret_cast<std::uintptr_t>(&TracedOutermost), addresses.data(),
                              addresses.size(), names.data()))
    return {"no symbols in " + testing::internal::GetArgvs()[0]};
  return {names.begin(), names.end()};
}

std::vector<std::uintptr_t> Addresses(void* const* trace, int depth) {
  std::vector<std::uintptr_t> addresses;
  for (int i = 0; i < depth; ++i) addresses.push_back(reinterpret_cast<std::uintptr_t>(trace[i]));
  return addresses;
}

std::vector<std::string> FirstThree(std::vector<std::string> routines) {
  if (routines.size() > 3) routines.resize(3);
  return routines;
}

TEST(CallTrace, BlockTraceStartsAtTheAllocatingCallAndNamesItsCallers) {
  char* block = TracedOutermost({Deed::kAllocate});
  const auto* header = reinterpret_cast<const platform::HeapBlockHeader*>(block) - 1;
  EXPECT_EQ(FirstThree(RoutinesOf(Addresses(header->trace, static_cast<int>(header->trace_depth)))),
            kThreeCallsDeep);
  delete[] block;
}

TEST(CallTrace, ErrorTraceStartsAtTheRaisingCallAndNamesItsCallers) {
  try {
    TracedOutermost({Deed::kRaise});
    FAIL() << "no error raised";
  } catch (const platform::Exception& error) {
    EXPECT_EQ(FirstThree(RoutinesOf(Addresses(error.Trace(), error.TraceDepth()))),
              kThreeCallsDeep);
  }
}

// The addresses of the call-trace lines that follow the first "Wrong signature" line.
std::vector<std::uintptr_t> DamageReportTrace(const std::string& report) {
  std::istringstream lines(report.substr(report.find("Wrong signature")));
  std::vector<std::uintptr_t> addresses;
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.rfind("  $", 0) == 0)
    addresses.push_back(std::stoull(line.substr(3, platform::kAddressDigits), nullptr, 16));
  return addresses;
}

// A damaged block is reported with the trace of where the damage was found: here the final
// report, written three calls deep; the tracer's own frames come first.
TEST(CallTrace, DamageReportTraceNamesTheCallsThatFoundIt) {
  fs::path path = fs::temp_directory_path() /
                  ("vantrel-damage-trace-" + std::to_string(std::random_device{}()) + ".trc");
  platform::HeapTracer tracer;
  tracer.SetOutput(path.string());
  auto* block = static_cast<char*>(tracer.Allocate(8, 16, nullptr));
  block[8] ^= 0x55;  // the guard after the block's last byte
  TracedOutermost({Deed::kWriteFinalReport, &tracer});
  block[8] ^= 0x55;  // repaired, so that the block can be given back
  tracer.Release(block);

  std::vector<std::uint8_t> report = ReadFile(path.string());
  fs::remove(path);
  std::vector<std::string> routines =
      RoutinesOf(DamageReportTrace(std::string(report.begin(), report.end())));
  auto innermost = std::find(routines.begin(), routines.end(), kThreeCallsDeep[0]);
  ASSERT_NE(innermost, routines.end()) << testing::PrintToString(routines);
  EXPECT_EQ(std::vector<std::string>(innermost, std::min(innermost + 3, routines.end())),
            kThreeCallsDeep)
      << testing::PrintToString(routines);
}

// The thread's stack as the platform learns it, without the C library's allocating path: it holds
// this frame and its callers' up to the stack's top, and lies within the stack's size limit.
TEST(CallTrace, StackBoundsHoldTheFramesOfTheCallChain) {
  std::uintptr_t low, high;
  platform::os::StackBounds(low, high);
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  EXPECT_LT(low, here);
  EXPECT_GT(high, here);
  EXPECT_GT(high - here, 2 * sizeof(void*));
  void* trace[64];
  EXPECT_GE(platform::CaptureFrameChain(trace, 64), 3) << "this test, its runner and main";
}

}  // namespace
