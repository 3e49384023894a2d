// Faults injected into the system calls behind files and the console: each must become the right
// input/output error, reach the caller, and leave no file open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/iocodes.h"
#include "platform/syscalls_posix.h"
#include "platform/textfile.h"

std::string FavLoadFromFile(std::string InFileName, bool InRaiseErrorIfNotExists);

namespace {

namespace fs = std::filesystem;
using namespace platform;

// What the fake calls do: fail the n-th call of a kind with an error, or cut writes short.
struct Plan {
  int fail_read_at = 0;  // 1 = the first read
  int read_error = 0;
  int fail_write_at = 0;
  int write_error = 0;
  int interrupt_first_reads = 0;  // EINTR before these reads succeed
  std::size_t short_write = 0;    // most bytes one write takes, 0 for all
  int reads = 0, writes = 0, closes = 0, opens = 0;
  int fail_close_error = 0;
};
Plan plan;
os::SystemCalls real;

ssize_t FakeRead(int fd, void* buffer, size_t size) {
  ++plan.reads;
  if (plan.interrupt_first_reads > 0) {
    --plan.interrupt_first_reads;
    errno = EINTR;
    return -1;
  }
  if (plan.reads == plan.fail_read_at) {
    errno = plan.read_error;
    return -1;
  }
  return real.read(fd, buffer, size);
}

ssize_t FakeWrite(int fd, const void* data, size_t size) {
  ++plan.writes;
  if (plan.writes == plan.fail_write_at) {
    errno = plan.write_error;
    return -1;
  }
  if (plan.short_write != 0 && size > plan.short_write) size = plan.short_write;
  return real.write(fd, data, size);
}

int FakeOpen(const char* path, int flags, mode_t mode) {
  ++plan.opens;
  return real.open(path, flags, mode);
}

int FakeClose(int fd) {
  ++plan.closes;
  int result = real.close(fd);
  if (plan.fail_close_error != 0) {
    errno = plan.fail_close_error;
    return -1;
  }
  return result;
}

class FaultTest : public testing::Test {
 protected:
  void SetUp() override {
    real = os::Calls();
    plan = Plan{};
    os::Calls().read = FakeRead;
    os::Calls().write = FakeWrite;
    os::Calls().open = FakeOpen;
    os::Calls().close = FakeClose;
    path_ = (fs::temp_directory_path() / ("vantrel-faults-" + std::to_string(getpid()))).string();
    std::ofstream(path_, std::ios::binary) << "first line\r\nsecond line\r\n";
    SetTextFileBufferSize(8);  // several reads per file
  }
  void TearDown() override {
    os::Calls() = real;
    SetTextFileBufferSize(std::size_t{1} << 20);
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

  // Standard output, pointed at a pipe whose reading end is given back.
  int RedirectStandardOutput() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    return fds[0];
  }
  void RestoreStandardOutput() {
    dup2(saved_stdout_, STDOUT_FILENO);
    close(saved_stdout_);
  }

  std::string path_;
  int saved_stdout_ = -1;
};

TEST_F(FaultTest, ReadErrorsBecomeIoErrorsAndTheFileIsClosedOnce) {
  // Each read fault, at the first read and in the middle of the file.
  const std::pair<int, int> kReadFaults[] = {
      {EIO, 5}, {EBADF, 6}, {ENOSPC, 101}, {EOVERFLOW, EOVERFLOW}};
  for (auto [error, code] : kReadFaults) {
    for (int at : {1, 3}) {
      plan = Plan{};
      plan.fail_read_at = at;
      plan.read_error = error;
      EXPECT_EQ(IoErrorOf([&] { FavLoadFromFile(path_, true); }), code) << error << " at " << at;
      EXPECT_EQ(plan.opens, 1);
      EXPECT_EQ(plan.closes, 1) << "closed exactly once";
    }
  }
}

TEST_F(FaultTest, InterruptedReadsAreRetriedAndABrokenPipeEndsTheInput) {
  plan.interrupt_first_reads = 3;
  EXPECT_EQ(FavLoadFromFile(path_, true), "first line\r\nsecond line");
  plan = Plan{};
  plan.fail_read_at = 2;
  plan.read_error = EPIPE;
  EXPECT_EQ(FavLoadFromFile(path_, true), "first li");  // the first read's eight bytes
  EXPECT_EQ(plan.closes, 1);
}

TEST_F(FaultTest, AFailedCloseReportsItsOwnError) {
  plan.fail_close_error = EIO;
  EXPECT_EQ(IoErrorOf([&] { FavLoadFromFile(path_, true); }), 5);
  EXPECT_EQ(plan.closes, 1) << "a failed close is not retried";
}

TEST_F(FaultTest, ConsoleWriteFaults) {
  int reader = RedirectStandardOutput();
  const std::pair<int, int> kWriteFaults[] = {{ENOSPC, 101}, {EPIPE, EPIPE}, {EIO, 5}};
  for (auto [error, code] : kWriteFaults) {
    plan = Plan{};
    plan.fail_write_at = 1;
    plan.write_error = error;
    EXPECT_EQ(IoErrorOf([] { WriteLine("lost"); }), code) << error;
  }
  // Interrupted and short writes are retried until the whole line is out.
  plan = Plan{};
  plan.fail_write_at = 1;
  plan.write_error = EINTR;
  plan.short_write = 3;
  EXPECT_EQ(IoErrorOf([] { WriteLine("all of it"); }), 0);
  RestoreStandardOutput();
  char received[64] = {};
  ssize_t n = read(reader, received, sizeof received);
  close(reader);
  EXPECT_EQ(std::string(received, n > 0 ? static_cast<std::size_t>(n) : 0), "all of it\r\n");
}

}  // namespace
