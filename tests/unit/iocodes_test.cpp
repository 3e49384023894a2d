// Input/output codes: messages, the system error mapping and the check that raises them.
#include "platform/errors/iocodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

#include "platform/errors/errors.h"
#include "platform/os/os.h"

namespace {

using namespace platform;

TEST(IoCodes, Messages) {
  const std::pair<int, const char*> kMessages[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "Access denied"},
      {6, "Invalid file handle"},
      {15, "Invalid drive specified"},
      {100, "Read past end of file"},
      {101, "Disk Full"},
      {102, "File not assigned"},
      {103, "File not open"},
      {104, "File not open for input"},
      {105, "File not open for output"},
      {106, "Invalid input"},
      {7, "Unknown Run-Time error : 007"},
      {42, "Unknown Run-Time error : 042"},
      {152, "Unknown Run-Time error : 152"},
      {1234, "Unknown Run-Time error : 1234"},
  };
  for (auto [code, message] : kMessages) EXPECT_EQ(IoCodeMessage(code), message) << code;
}

// The one rule of both systems: Windows errors 19-31 move up by 131; sharing violations, a
// directory not empty and "already exists" deny access; disk full is 101, a name too long 3;
// every other number stays.
TEST(IoCodes, WindowsErrorsFollowTheOneRule) {
  const std::pair<int, int> kRule[] = {
      {0, 0},  {2, 2},   {3, 3},   {5, 5},   {18, 18},   {19, 150}, {21, 152},  {31, 162},
      {32, 5}, {33, 33}, {145, 5}, {183, 5}, {112, 101}, {206, 3},  {123, 123}, {995, 995},
  };
  for (auto [windows_error, code] : kRule)
    EXPECT_EQ(os::IoCodeFromWindowsError(windows_error), code) << windows_error;
}

#if defined(_WIN32)
TEST(IoCodes, SystemErrorsAreWindowsErrors) {
  for (int system_error : {0, 2, 19, 32, 112, 206, 1231})
    EXPECT_EQ(os::IoCodeFromSystemError(system_error), os::IoCodeFromWindowsError(system_error))
        << system_error;
}
#else
// A few rows of the errno table, each through the Windows error of its fault, and errnos without
// a counterpart.
TEST(IoCodes, ErrnosBecomeTheCodesOfTheirWindowsErrors) {
  const std::pair<int, int> kRows[] = {
      {0, 0},                    // success
      {ENOENT, 2},               // ERROR_FILE_NOT_FOUND
      {EIO, 162},                // ERROR_GEN_FAILURE (31), outside a read or write
      {ETXTBSY, 5},              // ERROR_SHARING_VIOLATION (32)
      {ENOSPC, 101},             // ERROR_DISK_FULL (112)
      {EROFS, 150},              // ERROR_WRITE_PROTECT (19)
      {EPIPE, 232},              // ERROR_NO_DATA
      {ENAMETOOLONG, 3},         // ERROR_FILENAME_EXCED_RANGE (206)
      {ECONNRESET, 64},          // ERROR_NETNAME_DELETED
      {EAGAIN, 20000 + EAGAIN},  // no counterpart: reads and writes wait instead
      {ECHILD, 20000 + ECHILD},  // no counterpart
  };
  for (auto [system_error, code] : kRows)
    EXPECT_EQ(os::IoCodeFromSystemError(system_error), code) << system_error;
}

// The errnos meant to read as a code of the message table; no other errno lands on one, whatever
// its number (EIO is 5, ENETDOWN 100, ECONNRESET 104, ...).
TEST(IoCodes, NoErrnoLandsOnAMessageByAccident) {
  const int kMeant[] = {EPERM,   ENOENT, EBADF,  EACCES,       ENOTDIR,   EISDIR, ENFILE, EMFILE,
                        ETXTBSY, ENOSPC, ESPIPE, ENAMETOOLONG, ENOTEMPTY, EBADFD, EDQUOT};
  for (int system_error = 1; system_error < 4096; ++system_error) {
    std::string message = IoCodeMessage(os::IoCodeFromSystemError(system_error));
    bool has_message = message.rfind("Unknown Run-Time error : ", 0) != 0;
    bool meant = std::find(std::begin(kMeant), std::end(kMeant), system_error) != std::end(kMeant);
    EXPECT_EQ(has_message, meant) << system_error << ": " << message;
  }
}
#endif

TEST(IoCodes, CheckRaisesPendingCodeOnceAndKeepsTheFirst) {
  EXPECT_NO_THROW(InOutCheck());
  SetIoResult(103);
  SetIoResult(5);  // a later failure does not hide the first
  try {
    InOutCheck();
    FAIL() << "no error raised";
  } catch (const EInOutError& error) {
    EXPECT_EQ(error.Code(), 103);
    EXPECT_EQ(error.Message(), "File not open");
    EXPECT_STREQ(error.ClassName(), "EInOutError");
  }
  EXPECT_NO_THROW(InOutCheck()) << "the check clears the code";
}

[[gnu::noinline]] void* RaiseHere(void** return_address) {
  *return_address = __builtin_return_address(0);
  throw Exception("raised");
}

TEST(Errors, TraceStartsAtTheRaisingAddress) {
  void* raiser_caller = nullptr;
  try {
    RaiseHere(&raiser_caller);
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "raised");
    EXPECT_STREQ(error.ClassName(), "Exception");
    ASSERT_GE(error.TraceDepth(), 2);
    // The raise happens inside RaiseHere, whose caller is this test.
    EXPECT_EQ(error.Trace()[1], raiser_caller);
    EXPECT_EQ(error.RaiseAddress(), error.Trace()[0]);
    Exception copy = error;  // copies share the record and never allocate
    EXPECT_EQ(copy.RaiseAddress(), error.RaiseAddress());
  }
}

}  // namespace
