// Faults injected into the system calls behind files and the console: each must become the right
// input/output error, reach the caller, and leave no file open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/errors/errors.h"
#include "platform/errors/iocodes.h"
#include "platform/os/allocator.h"
#include "platform/os/syscalls.h"
#include "platform/run/lastchance.h"
#include "platform/text/console.h"
#include "platform/text/text.h"
#include "platform/text/text_testing.h"
#include "platform/text/textfile.h"
#include "platform/text/textfile_testing.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

platform::Text FavLoadFromFile(platform::Text InFileName, bool InRaiseErrorIfNotExists);

namespace {

namespace fs = std::filesystem;
using namespace platform;

// The system's error numbers for the faults, with the input/output codes they must become.
struct Fault {
  const char* what;
  int system_error;
  int io_code;
};
#if defined(_WIN32)
const Fault kReadFaults[] = {{"CRC error", ERROR_CRC, 154},
                             {"invalid handle", ERROR_INVALID_HANDLE, 6},
                             {"device not ready", ERROR_NOT_READY, 152},
                             {"lock violation", ERROR_LOCK_VIOLATION, 33}};
const Fault kWriteFaults[] = {{"disk full", ERROR_DISK_FULL, 101},
                              {"pipe closed", ERROR_NO_DATA, 232},
                              {"write fault", ERROR_WRITE_FAULT, 160}};
const Fault kCloseFault = {"invalid handle", ERROR_INVALID_HANDLE, 6};
constexpr int kBrokenPipe = ERROR_BROKEN_PIPE;
constexpr int kInterrupted = 0;  // Windows calls are not interrupted by signals
constexpr int kWouldBlock = 0;   // nor do they meet non-blocking handles here
#else
const Fault kReadFaults[] = {{"EIO", EIO, 161},  // a device read fault, as on Windows
                             {"EBADF", EBADF, 6},
                             {"ENOSPC", ENOSPC, 101},
                             {"EOVERFLOW", EOVERFLOW, 223}};
const Fault kWriteFaults[] = {
    {"ENOSPC", ENOSPC, 101}, {"EPIPE", EPIPE, 232}, {"EIO", EIO, 160}};  // EIO: a write fault
const Fault kCloseFault = {"EIO", EIO, 162};
constexpr int kBrokenPipe = EPIPE;
constexpr int kInterrupted = EINTR;
constexpr int kWouldBlock = EAGAIN;
#endif

// What the fake calls do: fail the n-th call of a kind with an error, interrupt some, cut writes
// short; they count the calls and keep what was written.
struct Plan {
  int fail_read_at = 0;  // 1 = the first read
  int read_error = 0;
  int fail_write_at = 0;
  int write_error = 0;
  int interrupted_reads = 0;    // reads that fail with kInterrupted before the real ones
  int blocked_reads = 0;        // reads that fail with kWouldBlock before the real ones
  int blocked_writes = 0;       // writes that fail with kWouldBlock before the real ones
  std::size_t short_write = 0;  // most bytes one write takes; 0 for all
  int close_error = 0;
  int reads = 0, writes = 0, opens = 0, closes = 0;
  std::string written;
};
Plan plan;
os::SystemCalls real;

int FakeOpen(std::string_view name, os::OpenMode mode, os::Handle& handle) {
  ++plan.opens;
  return real.open(name, mode, handle);
}

int FakeRead(os::Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  ++plan.reads;
  if (plan.interrupted_reads > 0) {
    --plan.interrupted_reads;
    return kInterrupted;
  }
  if (plan.blocked_reads > 0) {
    --plan.blocked_reads;
    return kWouldBlock;
  }
  if (plan.reads == plan.fail_read_at) return plan.read_error;
  return real.read(handle, buffer, size, got);
}

// Standard output stays untouched: what would be written is kept in the plan.
int FakeWrite(os::Handle, const void* data, std::size_t size, std::size_t& written) {
  ++plan.writes;
  if (plan.blocked_writes > 0) {
    --plan.blocked_writes;
    return kWouldBlock;
  }
  if (plan.writes == plan.fail_write_at) return plan.write_error;
  if (plan.short_write != 0 && size > plan.short_write) size = plan.short_write;
  plan.written.append(static_cast<const char*>(data), size);
  written = size;
  return 0;
}

// A regular file that says it is empty, as the system's own files under /proc do.
int HandleStatusSayingEmpty(os::Handle handle, os::FileStatus& status) {
  int error = real.handle_status(handle, status);
  if (error == 0 && status.kind == os::FileKind::kRegular) status.size = 0;
  return error;
}

int FakeClose(os::Handle handle) {
  ++plan.closes;
  int error = real.close(handle);
  return plan.close_error != 0 ? plan.close_error : error;
}

class FaultTest : public testing::Test {
 protected:
  void SetUp() override {
    real = os::Calls();
    plan = Plan{};
    os::Calls().open = FakeOpen;
    os::Calls().read = FakeRead;
    os::Calls().write = FakeWrite;
    os::Calls().close = FakeClose;
    // A name of its own per run: test processes of several builds may run side by side.
    path_ = (fs::temp_directory_path() /
             ("vantrel-faults-" + std::to_string(std::random_device{}()) + ".txt"))
                .string();
    std::ofstream(path_, std::ios::binary) << "first line\r\nsecond line\r\n";
    SetTextFileBufferSize(8);  // several reads per file
  }
  void TearDown() override {
    os::Calls() = real;
    SetTextFileBufferSize(std::size_t{1} << 20);
    SetTextSizeLimit(0);
    IoResult();
    fs::remove(path_);
  }

  // The code of the input/output error `action` raises, or 0.
  template <typename Action>
  int IoErrorOf(Action action) {
    try {
      action();
    } catch (const EInOutError& error) {
      return error.Code();
    }
    return 0;
  }

  std::string path_;
};

TEST_F(FaultTest, ReadErrorsBecomeIoErrorsAndTheFileIsClosedOnce) {
  for (const Fault& fault : kReadFaults) {
    for (int at : {1, 3}) {  // at the first read and in the middle of the file
      plan = Plan{};
      plan.fail_read_at = at;
      plan.read_error = fault.system_error;
      EXPECT_EQ(IoErrorOf([&] { FavLoadFromFile(Text(path_), true); }), fault.io_code)
          << fault.what << " at read " << at;
      EXPECT_EQ(plan.opens, 1);
      EXPECT_EQ(plan.closes, 1) << "closed exactly once";
    }
  }
}

TEST_F(FaultTest, InterruptedReadsAreRetriedAndABrokenPipeEndsTheInput) {
  if (kInterrupted != 0) {
    plan.interrupted_reads = 3;
    EXPECT_EQ(FavLoadFromFile(Text(path_), true), "first line\r\nsecond line");
  }
  plan = Plan{};
  plan.fail_read_at = 2;
  plan.read_error = kBrokenPipe;
  EXPECT_EQ(FavLoadFromFile(Text(path_), true), "first li");  // the first read's eight bytes
  EXPECT_EQ(plan.closes, 1);
}

// A handle in non-blocking mode says "try again" where it has nothing yet: the call waits until
// the handle is ready and goes on, with no error.
TEST_F(FaultTest, ReadsAndWritesOfANonBlockingHandleWaitAndGoOn) {
  if (kWouldBlock == 0) GTEST_SKIP() << "no non-blocking handles here";
  plan.blocked_reads = 3;
  EXPECT_EQ(FavLoadFromFile(Text(path_), true), "first line\r\nsecond line");
  EXPECT_EQ(plan.closes, 1);
  plan = Plan{};
  plan.blocked_writes = 2;
  EXPECT_EQ(IoErrorOf([] { WriteLine("waited"); }), 0);
  EXPECT_EQ(plan.written, "waited\r\n");
}

// A failed normal close leaves the file bound, so the handler closes it once more: that close of
// a closed file, 103, is what passes on. No system close is made twice.
TEST_F(FaultTest, AFailedCloseEndsAsFileNotOpen) {
  plan.close_error = kCloseFault.system_error;
  EXPECT_EQ(IoErrorOf([&] { FavLoadFromFile(Text(path_), true); }), kIoFileNotOpen);
  EXPECT_EQ(plan.closes, 1) << "a failed close is not retried";
}

// Memory that runs out while the text grows is the platform's error: the loader's handler closes
// the file and passes it on; when that close fails, its own error passes on instead.
TEST_F(FaultTest, MemoryRunningOutClosesTheFileOnceAndAFailedCloseReportsItsOwnError) {
  SetTextSizeLimit(8);  // less than the first line
  EXPECT_THROW(FavLoadFromFile(Text(path_), true), EOutOfMemory);
  EXPECT_EQ(plan.opens, 1);
  EXPECT_EQ(plan.closes, 1);
  plan = Plan{};
  plan.close_error = kCloseFault.system_error;
  EXPECT_EQ(IoErrorOf([&] { FavLoadFromFile(Text(path_), true); }), kCloseFault.io_code);
  EXPECT_EQ(plan.closes, 1);
}

TEST_F(FaultTest, ConsoleWriteFaultsAndPartialWrites) {
  for (const Fault& fault : kWriteFaults) {
    plan = Plan{};
    plan.fail_write_at = 1;
    plan.write_error = fault.system_error;
    EXPECT_EQ(IoErrorOf([] { WriteLine("lost"); }), fault.io_code) << fault.what;
  }
  // Interrupted and short writes are retried until the whole line is out.
  plan = Plan{};
  if (kInterrupted != 0) {
    plan.fail_write_at = 1;
    plan.write_error = kInterrupted;
  }
  plan.short_write = 3;
  EXPECT_EQ(IoErrorOf([] { WriteLine("all of it"); }), 0);
  EXPECT_EQ(plan.written, "all of it\r\n");
}

// No memory at all: every allocation of the C allocator beneath the tracer fails while `action`
// runs.
template <typename Action>
void WithoutMemory(Action action) {
  os::AllocatorCalls real_allocator = os::Allocator();
  os::Allocator().allocate = [](std::size_t) -> void* { return nullptr; };
  os::Allocator().reallocate = [](void*, std::size_t) -> void* { return nullptr; };
  action();
  os::Allocator() = real_allocator;
}

// The C allocator beneath the tracer, watched: it fails the first allocation of at least
// `fail_size` bytes (once), and sees the 64 KiB kept in reserve for the out-of-memory error set
// aside and given back.
struct AllocatorWatch {
  std::size_t fail_size = 0;  // 0: none fails
  bool failed = false;
  void* reserve = nullptr;  // the block last set aside as the reserve
  int reserves_taken = 0;
  int reserves_given_back = 0;
};
AllocatorWatch watch;
os::AllocatorCalls unwatched;

class WatchedAllocator {
 public:
  WatchedAllocator() {
    ReleaseOutOfMemoryError();  // so that the reserve is set aside again under watch
    watch = AllocatorWatch{};
    unwatched = os::Allocator();
    os::Allocator().allocate = [](std::size_t size) -> void* {
      if (watch.fail_size != 0 && size >= watch.fail_size && !watch.failed) {
        watch.failed = true;
        return nullptr;
      }
      void* block = unwatched.allocate(size);
      if (size == kReserveSize) {
        watch.reserve = block;
        ++watch.reserves_taken;
      }
      return block;
    };
    os::Allocator().release = [](void* block) {
      if (block != nullptr && block == watch.reserve) {
        watch.reserve = nullptr;
        ++watch.reserves_given_back;
      }
      unwatched.release(block);
    };
    PrepareOutOfMemoryError();
  }
  ~WatchedAllocator() {
    ReleaseOutOfMemoryError();
    os::Allocator() = unwatched;
  }

 private:
  static constexpr std::size_t kReserveSize = std::size_t{64} << 10;
};

// Memory that runs out for the read buffer, right after the open: the file is open by then, so
// the loader's handler closes it, and the out-of-memory error passes on (not "File not open").
TEST_F(FaultTest, MemoryRunningOutForTheReadBufferClosesTheFile) {
  constexpr std::size_t kBufferSize = std::size_t{1} << 18;
  SetTextFileBufferSize(kBufferSize);
  // A smaller file gets a buffer of its own size: this one is as large as the buffer.
  std::ofstream(path_, std::ios::binary) << std::string(kBufferSize, 'x');
  WatchedAllocator watched;
  watch.fail_size = kBufferSize;
  EXPECT_THROW(FavLoadFromFile(Text(path_), true), EOutOfMemory);
  EXPECT_TRUE(watch.failed);
  EXPECT_EQ(plan.opens, 1);
  EXPECT_EQ(plan.closes, 1) << "the descriptor is given back";
}

// The size a file has at its open is only a hint: a file that says it is empty (or has grown since)
// is still read in pages, not a byte at a time.
TEST_F(FaultTest, AFileLargerThanItSaidIsReadInPages) {
  SetTextFileBufferSize(std::size_t{1} << 20);
  constexpr std::size_t kFileSize = std::size_t{256} << 10;
  std::ofstream(path_, std::ios::binary) << std::string(kFileSize, 'x');
  os::Calls().handle_status = HandleStatusSayingEmpty;
  EXPECT_EQ(FavLoadFromFile(Text(path_), true).size(), kFileSize);
  EXPECT_LE(plan.reads, static_cast<int>(kFileSize / 4096 + 2));
}

// The room a long file's first line asks for is only a head start: where it cannot be had, the
// file loads all the same, and the reserve kept for a real shortage is not spent on it.
TEST_F(FaultTest, AHeadStartThatCannotBeHadSpendsNoReserve) {
  const std::string line(100'000, 'a');
  const std::string loaded = line + "\r\nb";
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << line << "\nb\n";
  SetTextFileBufferSize(std::size_t{1} << 12);
  WatchedAllocator watched;
  watch.fail_size = line.size();  // the head start: the whole file and an eighth more
  EXPECT_EQ(FavLoadFromFile(Text(path_), true), loaded);
  EXPECT_TRUE(watch.failed) << "the head start was asked for";
  EXPECT_EQ(watch.reserves_given_back, 0);
  EXPECT_NE(watch.reserve, nullptr);
}

// Raising the out-of-memory error gives the reserve back, for the run-time's copy of the error and
// its handling; once the error has been handled, the reserve is set aside again for the next one.
TEST_F(FaultTest, TheReserveIsTakenAgainOnceTheErrorIsHandled) {
  WatchedAllocator watched;
  for (int shortage = 1; shortage <= 2; ++shortage) {
    SCOPED_TRACE(shortage);
    try {
      RaiseOutOfMemory();
    } catch (const EOutOfMemory&) {
      EXPECT_EQ(watch.reserve, nullptr) << "given back while the error is raised";
    }
    EXPECT_NE(watch.reserve, nullptr) << "set aside again";
  }
  EXPECT_EQ(watch.reserves_given_back, 2);
}

// The out-of-memory error needs no memory to be raised: the record made ready for it, with the
// raising address and trace, or else the error of last resort, without either.
TEST_F(FaultTest, OutOfMemoryIsRaisedWithoutMemory) {
  PrepareOutOfMemoryError();
  // What each error was; nothing that needs memory is made before it is back.
  const char* first = nullptr;
  const char* second = nullptr;
  int first_depth = 0, second_depth = -1;
  WithoutMemory([&] {
    try {
      std::string grown(100, 'x');  // beyond a string's own storage
    } catch (const EOutOfMemory& error) {
      first = error.what();
      first_depth = error.TraceDepth();
      try {
        RaiseOutOfMemory();  // while the first is still held: no record is left for it
      } catch (const EOutOfMemory& again) {
        second = again.what();
        second_depth = again.TraceDepth();
      }
    }
  });
  ASSERT_NE(first, nullptr) << "allocated without memory";
  EXPECT_STREQ(first, "Out of memory");
  EXPECT_GE(first_depth, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "Out of memory");
  EXPECT_EQ(second_depth, 0) << "the error of last resort has no trace";
  ReleaseOutOfMemoryError();
}

// The last-chance report formats its lines, the error hook's and its own, without memory.
TEST_F(FaultTest, TheLastChanceReportNeedsNoMemory) {
  const std::string message = "a message longer than a string's own storage";
  Exception error(message);
  plan.written.reserve(4096);  // what the fake write keeps needs no memory either
  bool reported = false;
  WithoutMemory([&] {
    try {
      ReportEscapedError(error);
      reported = true;
    } catch (...) {
    }
  });
  EXPECT_TRUE(reported) << "an error escaped the report";
  for (const std::string& line :
       {std::string("  Sender=Exception\r\n"), "  Exception=" + message + "\r\n",
        "TApplication.HandleException " + message + "\r\n", ": Exception:\n" + message + ".\r\n"})
    EXPECT_NE(plan.written.find(line), std::string::npos) << line << " in " << plan.written;
}

}  // namespace
