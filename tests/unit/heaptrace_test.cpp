// The heap tracer's report on a controlled set of blocks, through a tracer of the test's own.
#include "platform/heaptrace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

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
  EXPECT_TRUE(Contains(report, " instead of $FEEDFACE\r\n")) << report;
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
  EXPECT_TRUE(Contains(Report(), " instead of $B10C5AFE\r\n")) << Report();
  FreeKeptBlock(block);
}

TEST_F(HeapTraceTest, ReleaseOfAPointerNeverHandedOutIsReportedAndLeftAlone) {
  HeapTracer tracer;
  tracer.SetOutput(report_.string());
  // Inside memory the tracer never gave out, with readable bytes where a header would be.
  auto* foreign = static_cast<char*>(std::calloc(1, 512));
  tracer.Release(foreign + 256);
  EXPECT_EQ(tracer.WriteFinalReport(0), 203) << "a damaged block ends the run with 203";
  EXPECT_TRUE(Contains(Report(), " invalid\r\nWrong signature $00000000 instead of $B10C5AFE\r\n"))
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
  EXPECT_TRUE(Contains(Report(), " instead of $B10C5AFE\r\n")) << Report();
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
  EXPECT_EQ(tracer.WriteFinalReport(0), 0);
  EXPECT_TRUE(
      Contains(Report(), "\r\nError in heap memory list\r\nMore memory blocks than expected\r\n"))
      << Report();
  header->older = saved;
  tracer.Release(newer);
  tracer.Release(older);
}

#if GTEST_HAS_DEATH_TEST
// With quicktrace off, a release first checks the whole list: a block it does not hold ends the
// run with run-time error 204, and the tracer then writes a notice instead of its report.
TEST_F(HeapTraceTest, WithoutQuickTraceAForeignReleaseIsRunError204) {
  auto release_foreign = [] {
    quicktrace = false;
    HeapTracer tracer;
    auto* foreign = static_cast<char*>(std::calloc(1, 512));
    tracer.Release(foreign + 256);
  };
  EXPECT_EXIT(release_foreign(), testing::ExitedWithCode(204),
              "No heap dump by heaptrc unit\r?\nExitcode = 204");
}
#endif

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
  EXPECT_TRUE(Contains(error, "Heap dump by heaptrc unit\n")) << error;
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
