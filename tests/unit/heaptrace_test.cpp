// The heap tracer's report on a controlled set of blocks, through a tracer of the test's own.
#include "platform/heaptrace/heaptrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/syscalls.h"
#include "platform/run/runerror.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

class HeapTraceTest : public testing::Test {
 protected:
  void SetUp() override {
    report_ = fs::temp_directory_path() / ("vantrel-heap-" + std::to_string(getpid()) + ".trc");
    fs::remove(report_);
    printleakedblock = printfaultyblock = HaltOnNotReleased = true;
  }
  void TearDown() override {
    printleakedblock = printfaultyblock = HaltOnNotReleased = false;
    quicktrace = true;
    fs::remove(report_);
  }
  std::string Report() {
    std::ifstream in(report_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void* Allocate(HeapTracer& tracer, std::size_t size, std::size_t alignment = 16) {
    return tracer.Allocate(size, alignment, nullptr);
  }
  // The tracer keeps the memory of a damaged block; the test gives it back itself.
  static void FreeKeptBlock(void* block) {
    std::free((static_cast<HeapBlockHeader*>(block) - 1)->raw);
  }
  fs::path report_;
};

std::string Repeated(const std::string& piece, int times) {
  std::string text;
  while (times-- > 0) text += piece;
  return text;
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The heap figures of the 32-bit builds depend on where the C allocator puts each block; two runs
// of the same steps may differ in them by a few bytes of alignment.
std::string WithoutHeapFigures(const std::string& report) {
  std::istringstream lines(report);
  std::string result, line;
  while (std::getline(lines, line)) {
    for (const char* label : {"True heap size : ", "True free heap : ", "Should be : "})
      if (line.starts_with(label)) line = std::string(label) + "N";
    result += line + "\n";
  }
  return result;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A block's address as the report prints it.
std::string Hex(const void* block) {
  char text[2 * sizeof(void*) + 1];
  std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(block)));
  return text;
}

HeapBlockHeader* HeaderOf(void* block) {
  return static_cast<HeapBlockHeader*>(block) - 1;
}

// A link that leads nowhere: following it would crash.
HeapBlockHeader* const kWildLink = reinterpret_cast<HeapBlockHeader*>(std::uintptr_t{16});

TEST_F(HeapTraceTest, CleanRunReportsNothingUnreleased) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  tracer.Release(Allocate(tracer, 10));
  tracer.Release(Allocate(tracer, 100, 64));
  EXPECT_EQ(tracer.WriteFinalReport(0), 0);
  std::string report = Report();
  EXPECT_TRUE(Contains(report,
                       "\r\nHeap dump by heaptrc unit\r\n"
                       "2 memory blocks allocated : 110/120\r\n"
                       "2 memory blocks freed     : 110/120\r\n"
                       "0 unfreed memory blocks : 0\r\n"
                       "True heap size : "))
      << report;
  EXPECT_FALSE(Contains(report, "Should be : ")) << report;
  EXPECT_FALSE(Contains(report, "Call trace for block")) << report;
}

TEST_F(HeapTraceTest, LeakedBlocksAreListedNewestFirstAndSetStatus203) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  auto* older = static_cast<char*>(Allocate(tracer, 5));
  std::memcpy(older, "older", 5);
  auto* newer = static_cast<char*>(Allocate(tracer, 200));
  std::memset(newer, 'n', 200);
  tracer.Release(Allocate(tracer, 3));
  EXPECT_EQ(tracer.WriteFinalReport(217), 203);
  std::string report = Report();
  EXPECT_TRUE(Contains(report, "3 memory blocks allocated : 208/216\r\n")) << report;
  EXPECT_TRUE(Contains(report, "1 memory blocks freed     : 3/8\r\n")) << report;
  EXPECT_TRUE(Contains(report, "2 unfreed memory blocks : 205\r\n")) << report;
  // The C allocator reports no figures, so a leak always shows as a mismatch there.
  EXPECT_EQ(Contains(report, "Should be : "), sizeof(void*) == 8) << report;
  auto newer_at = report.find(" size 200\r\nBlock content: " + Repeated("6E", 128) + "..\r\n");
  auto older_at = report.find(" size 5\r\nBlock content: 6F6C646572\r\n               older\r\n");
  ASSERT_NE(newer_at, std::string::npos) << report;
  ASSERT_NE(older_at, std::string::npos) << report;
  EXPECT_LT(newer_at, older_at);
  tracer.Release(older);
  tracer.Release(newer);
}

TEST_F(HeapTraceTest, WriteBeyondTheEndIsFoundOnReleaseAndInTheReport) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  auto* overrun_at_release = static_cast<char*>(Allocate(tracer, 8));
  overrun_at_release[8] = 'X';
  tracer.Release(overrun_at_release);
  auto* overrun_at_end = static_cast<char*>(Allocate(tracer, 8));
  overrun_at_end[9] = 'Y';
  EXPECT_EQ(tracer.WriteFinalReport(0), 203);
  std::string report = Report();
  std::size_t first = report.find(" invalid\r\nWrong signature $");
  ASSERT_NE(first, std::string::npos) << report;
  EXPECT_NE(report.find(" invalid\r\nWrong signature $", first + 1), std::string::npos) << report;
  EXPECT_TRUE(Contains(report, " instead of FEEDFACE\r\n")) << report;
  FreeKeptBlock(overrun_at_release);
  FreeKeptBlock(overrun_at_end);
}

TEST_F(HeapTraceTest, WriteBeforeTheStartDamagesTheHeader) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  auto* block = static_cast<char*>(Allocate(tracer, 16));
  block[-1] = 0;  // the last byte of the header: its signature
  tracer.Release(block);
  tracer.WriteFinalReport(0);
  EXPECT_TRUE(Contains(Report(), " instead of B10C5AFE\r\n")) << Report();
  FreeKeptBlock(block);
}

TEST_F(HeapTraceTest, ReleaseOfAPointerNeverHandedOutIsReportedAndLeftAlone) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  // Inside memory the tracer never gave out, with readable bytes where a header would be.
  auto* foreign = static_cast<char*>(std::calloc(1, 512));
  tracer.Release(foreign + 256);
  EXPECT_EQ(tracer.WriteFinalReport(0), 203) << "a damaged block ends the run with 203";
  EXPECT_TRUE(Contains(Report(), " invalid\r\nWrong signature $00000000 instead of B10C5AFE\r\n"))
      << Report();
  std::free(foreign);
}

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ADDRESS_SANITIZER 1
#endif
#endif

#if !defined(VANTREL_ADDRESS_SANITIZER)  // the second release reads the released header on purpose
TEST_F(HeapTraceTest, SecondReleaseOfABlockIsReported) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  void* block = Allocate(tracer, 24);
  tracer.Release(block);
  tracer.Release(block);
  EXPECT_EQ(tracer.WriteFinalReport(0), 203);
  EXPECT_TRUE(Contains(Report(), " instead of B10C5AFE\r\n")) << Report();
  EXPECT_TRUE(Contains(Report(), "1 memory blocks freed     : 24/24\r\n")) << Report();
}
#endif

TEST_F(HeapTraceTest, DamagedListStopsTheListingWithoutTheReleaseRule) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  void* older = Allocate(tracer, 8);
  void* newer = Allocate(tracer, 8);
  auto* header = static_cast<HeapBlockHeader*>(newer) - 1;
  HeapBlockHeader* saved = header->older;
  header->older = header;  // a loop: the list now seems to hold more blocks than were allocated
  // 217 as after an escaped error: the rule would make it 203; the damage rule leaves it alone.
  EXPECT_EQ(tracer.WriteFinalReport(217), 217);
  EXPECT_TRUE(
      Contains(Report(), "\r\nError in heap memory list\r\nMore memory blocks than expected\r\n"))
      << Report();
  header->older = saved;
  tracer.Release(newer);
  tracer.Release(older);
}

#if GTEST_HAS_DEATH_TEST
// With quicktrace off, a release first checks every live block, older and newer ones alike: damage
// anywhere in the list, or a pointer it does not hold, ends the run with run-time error 204, and
// the tracer then writes a notice instead of its report.
TEST_F(HeapTraceTest, WithoutQuickTraceAReleaseChecksEveryLiveBlock) {
  struct Case {
    const char* why;
    void (*damage)(char* older, char* newer);
    bool release_foreign;
  };
  const Case cases[] = {
      {"a pointer the list does not hold", [](char*, char*) {}, true},
      {"an older block written beyond its end", [](char* older, char*) { older[8] = 'X'; }, false},
      {"a newer block's header", [](char*, char* newer) { newer[-1] = 0; }, false},
      {"an older block's link", [](char* older, char*) { HeaderOf(older)->older = kWildLink; },
       false},
  };
  for (const Case& c : cases) {
    auto release_in_a_damaged_list = [&c] {
      ReportHeapDamageAsRunErrors();  // as the process entry does
      quicktrace = false;
      HeapTracer tracer;
      auto* older = static_cast<char*>(tracer.Allocate(8, 16, nullptr));
      void* released = tracer.Allocate(8, 16, nullptr);
      auto* newer = static_cast<char*>(tracer.Allocate(8, 16, nullptr));
      c.damage(older, newer);
      tracer.Release(c.release_foreign ? static_cast<char*>(std::calloc(1, 512)) + 256 : released);
    };
    EXPECT_EXIT(release_in_a_damaged_list(), testing::ExitedWithCode(204),
                "No heap dump by heaptrc unit\r?\nExitcode = 204")
        << c.why;
  }
}
#endif

TEST_F(HeapTraceTest, WithoutQuickTraceASoundListReleasesInAnyOrder) {
  quicktrace = false;
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  void* blocks[4];
  for (void*& block : blocks) block = Allocate(tracer, 8);
  for (int i : {1, 3, 0, 2}) tracer.Release(blocks[i]);
  EXPECT_EQ(tracer.WriteFinalReport(0), 0);
  EXPECT_TRUE(Contains(Report(), "4 memory blocks freed     : 32/32\r\n")) << Report();
}

// One damaged block hides none of the others: it is reported, and the listing goes on.
TEST_F(HeapTraceTest, DamagedBlocksAreReportedAndTheListingGoesOn) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  auto* oldest = static_cast<char*>(Allocate(tracer, 4));
  std::memcpy(oldest, "leak", 4);
  auto* overrun = static_cast<char*>(Allocate(tracer, 8));
  std::memcpy(overrun, "overrun!", 8);
  overrun[8] = 'X';  // the first byte of the guard after its end
  auto* underrun = static_cast<char*>(Allocate(tracer, 2));
  std::memcpy(underrun, "up", 2);
  underrun[-1] = 0;  // the last byte before it: the top byte of the header's signature
  EXPECT_EQ(tracer.WriteFinalReport(217), 203) << "blocks remain unreleased";
  std::string report = Report();
  std::size_t underrun_at = report.find("\r\nMarked memory at $" + Hex(underrun) +
                                        " invalid\r\n"
                                        "Wrong signature $000C5AFE instead of B10C5AFE\r\n"
                                        "Block content: 7570\r\n               up\r\n");
  std::size_t overrun_at = report.find("\r\nMarked memory at $" + Hex(overrun) +
                                       " invalid\r\n"
                                       "Wrong signature $FEEDFA58 instead of FEEDFACE\r\n"
                                       "Block content: 6F76657272756E21\r\n");
  std::size_t oldest_at = report.find("\r\nCall trace for block $" + Hex(oldest) +
                                      " size 4\r\nBlock content: 6C65616B\r\n");
  ASSERT_NE(underrun_at, std::string::npos) << report;
  ASSERT_NE(overrun_at, std::string::npos) << report;
  ASSERT_NE(oldest_at, std::string::npos) << report;
  EXPECT_LT(underrun_at, overrun_at);
  EXPECT_LT(overrun_at, oldest_at);
  EXPECT_FALSE(Contains(report, "Error in heap memory list")) << report;
  for (void* block : {oldest, overrun, underrun}) FreeKeptBlock(block);
}

// A damaged header whose link to the next block cannot be followed: the block is reported, then
// the list is, and the listing stops without the release rule.
TEST_F(HeapTraceTest, AHeaderWithAnUnusableLinkEndsTheListing) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  void* older = Allocate(tracer, 8);
  void* newer = Allocate(tracer, 8);
  HeapBlockHeader* saved = HeaderOf(newer)->older;
  HeaderOf(newer)->older = kWildLink;
  EXPECT_EQ(tracer.WriteFinalReport(217), 217);
  std::string report = Report();
  std::size_t damage_at =
      report.find("\r\nMarked memory at $" + Hex(newer) + " invalid\r\nWrong signature $");
  std::size_t list_error_at =
      report.find("\r\nError in heap memory list\r\nMore memory blocks than expected\r\n");
  ASSERT_NE(damage_at, std::string::npos) << report;
  ASSERT_NE(list_error_at, std::string::npos) << report;
  EXPECT_LT(damage_at, list_error_at);
  EXPECT_FALSE(Contains(report, "Block content")) << "the size of such a block is no measure";
  EXPECT_FALSE(Contains(report, "Call trace for block")) << report;
  HeaderOf(newer)->older = saved;
  tracer.Release(newer);
  tracer.Release(older);
}

// A block found damaged at its release is counted once. Whose bookkeeping holds leaves the list as
// released; the tracer keeps its memory, which the damage may reach beyond.
TEST_F(HeapTraceTest, ADamagedBlockWhoseBookkeepingHoldsCountsAsReleased) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  auto* overrun = static_cast<char*>(Allocate(tracer, 8));
  overrun[8] = 'X';
  tracer.Release(overrun);
  EXPECT_EQ(tracer.WriteFinalReport(0), 203) << "a damaged block";
  std::string report = Report();
  EXPECT_TRUE(Contains(report,
                       "\r\n1 memory blocks freed     : 8/8\r\n"
                       "0 unfreed memory blocks : 0\r\n"))
      << report;
  EXPECT_FALSE(Contains(report, "Call trace for block")) << report;
  EXPECT_FALSE(Contains(report, "Should be : ")) << "no block remains unreleased" << report;
  FreeKeptBlock(overrun);
}

// ... and one whose links cannot be trusted stays in the list, unreleased, and is listed again.
TEST_F(HeapTraceTest, ADamagedBlockWhoseLinksCannotBeTrustedStaysListed) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  void* older = Allocate(tracer, 8);
  void* damaged = Allocate(tracer, 16);
  HeapBlockHeader* saved = HeaderOf(damaged)->older;
  HeaderOf(damaged)->older = kWildLink;
  tracer.Release(damaged);
  EXPECT_EQ(tracer.WriteFinalReport(0), 203) << "a damaged block";
  std::string report = Report();
  EXPECT_TRUE(Contains(report,
                       "\r\n0 memory blocks freed     : 0/0\r\n"
                       "2 unfreed memory blocks : 24\r\n"))
      << report;
  std::string damage = "\r\nMarked memory at $" + Hex(damaged) + " invalid\r\n";
  std::size_t at_release = report.find(damage);
  ASSERT_NE(at_release, std::string::npos) << report;
  EXPECT_NE(report.find(damage, at_release + 1), std::string::npos) << "listed again" << report;
  HeaderOf(damaged)->older = saved;
  tracer.Release(damaged);
  tracer.Release(older);
}

TEST_F(HeapTraceTest, OutputAppendsToAnExistingFileAndFallsBackToStandardError) {
  std::ofstream(report_, std::ios::binary) << "old\r\n";
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  tracer.WriteFinalReport(0);
  EXPECT_EQ(Report().rfind("old\r\n", 0), 0u) << Report();

  HeapTracer fallback;
  std::string directory = fs::temp_directory_path().string();
  testing::internal::CaptureStderr();
  fallback.SetOutput(directory);
  fallback.WriteFinalReport(0);
  // The capture reads standard error back in text mode on some systems; the line ends of the
  // report are checked by the tests above, so compare without carriage returns here.
  std::string error = WithoutCarriageReturns(testing::internal::GetCapturedStderr());
  EXPECT_EQ(
      error.rfind(
          "[heaptrc] Unable to open \"" + directory + "\", writing output to stderr instead.\n", 0),
      0u)
      << error;
  // Without a file there is no first line: the final report follows the notice.
  EXPECT_TRUE(Contains(error, "instead.\nHeap dump by heaptrc unit\n")) << error;
}

// The tracer keeps a name of at most 255 bytes, as its notices show.
TEST_F(HeapTraceTest, TheNameIsCutTo255Bytes) {
  std::string name = (fs::temp_directory_path() / "no-such-directory" / "").string();
  name += std::string(300 - name.size(), 'n');
  HeapTracer tracer;
  testing::internal::CaptureStderr();
  tracer.SetOutput(name);
  tracer.WriteFinalReport(0);
  std::string error = WithoutCarriageReturns(testing::internal::GetCapturedStderr());
  EXPECT_EQ(error.rfind("[heaptrc] Unable to open \"" + name.substr(0, 255) + "\", writing", 0), 0u)
      << error;
}

// Faults of the report file's writes and close, injected beneath the tracer; standard error and
// every other file pass through.
struct ReportFaults {
  int fail_write_at = 0;  // 1 = the first write to the report
  bool fail_close = false;
  int writes = 0;
  os::Handle report = os::kNoHandle;
};
ReportFaults faults;
os::SystemCalls real_calls;
constexpr int kDeviceError = 5;  // any system error: the tracer treats them all alike

int OpenRecordingTheReport(std::string_view name, os::OpenMode mode, os::Handle& handle) {
  int error = real_calls.open(name, mode, handle);
  if (error == 0 && mode == os::OpenMode::kAppend) faults.report = handle;
  return error;
}

int WriteFailingTheReport(os::Handle handle, const void* data, std::size_t size,
                          std::size_t& written) {
  if (handle == faults.report && ++faults.writes == faults.fail_write_at) return kDeviceError;
  return real_calls.write(handle, data, size, written);
}

int CloseFailingTheReport(os::Handle handle) {
  int error = real_calls.close(handle);
  return handle == faults.report && faults.fail_close ? kDeviceError : error;
}

// A write or the close of the report file that fails loses nothing silently: a notice on standard
// error, and what had not reached the file follows it there.
TEST_F(HeapTraceTest, AFailedWriteOrCloseOfTheReportSendsTheRestToStandardError) {
  auto run = [this] {
    HeapTracer tracer;
    tracer.SetOutput(report_.string());  // writes the command line at once
    tracer.Release(Allocate(tracer, 10));
    return tracer.WriteFinalReport(0);
  };
  ASSERT_EQ(run(), 0);
  const std::string whole = WithoutHeapFigures(WithoutCarriageReturns(Report()));
  const std::string notice =
      "[heaptrc] Unable to write \"" + report_.string() + "\", writing output to stderr instead.\n";
  struct Case {
    const char* what;
    int fail_write_at;
    bool fail_close;
  };
  const Case cases[] = {{"the command line's write", 1, false},
                        {"the final report's write", 2, false},
                        {"the close", 0, true}};
  for (const Case& c : cases) {
    fs::remove(report_);
    faults = ReportFaults{c.fail_write_at, c.fail_close};
    real_calls = os::Calls();
    os::Calls().open = OpenRecordingTheReport;
    os::Calls().write = WriteFailingTheReport;
    os::Calls().close = CloseFailingTheReport;
    testing::internal::CaptureStderr();
    int status = run();
    std::string error = WithoutCarriageReturns(testing::internal::GetCapturedStderr());
    os::Calls() = real_calls;
    EXPECT_EQ(status, 0) << c.what;
    ASSERT_EQ(error.rfind(notice, 0), 0u) << c.what << ": " << error;
    EXPECT_EQ(WithoutHeapFigures(WithoutCarriageReturns(Report()) + error.substr(notice.size())),
              whole)
        << c.what;
  }
}

// "disabled" among the start-up words: blocks still work, but nothing is counted, checked,
// opened or written, and the exit status stays what the run made it.
TEST_F(HeapTraceTest, DisabledTracerCountsChecksAndWritesNothing) {
  HeapTracer tracer;
  tracer.ApplyOptions("verbose\tdisabled  log=" + report_.string());
  EXPECT_TRUE(tracer.Disabled());
  quicktrace = false;  // would check the list on every release
  testing::internal::CaptureStderr();
  tracer.SetOutput(report_.string());
  auto* kept = static_cast<char*>(Allocate(tracer, 100, 64));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept) % 64, 0u);
  std::memset(kept, 'x', 100);
  tracer.Release(Allocate(tracer, 10));
  auto* foreign = static_cast<char*>(std::calloc(1, 512));
  tracer.Release(foreign + 256);  // neither reported nor the end of the run
  EXPECT_EQ(tracer.LiveBlocks(), 0u);
  EXPECT_EQ(tracer.WriteFinalReport(217), 217);
  tracer.WriteNoReport(216);
  quicktrace = true;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(report_));
  tracer.Release(kept);
  std::free(foreign);
}

// "log=NAME" directs the output as SetOutput does; the last such word counts, others are ignored.
TEST_F(HeapTraceTest, LogWordDirectsTheOutput) {
  HeapTracer tracer;
  tracer.ApplyOptions("  log= unknown log=" + report_.string() + " disabled=no ");
  EXPECT_FALSE(tracer.Disabled());
  EXPECT_EQ(Report(), "\r\n") << "the command line (none in the tests) comes first";
  tracer.Release(Allocate(tracer, 10));
  EXPECT_EQ(tracer.WriteFinalReport(0), 0);
  EXPECT_EQ(
      Report().rfind("\r\nHeap dump by heaptrc unit\r\n1 memory blocks allocated : 10/16\r\n", 0),
      0u)
      << Report();
}

}  // namespace
