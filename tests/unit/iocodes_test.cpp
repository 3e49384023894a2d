// Input/output codes: messages, the system error mapping and the check that raises them.
#include "platform/errors/iocodes.h"

#include <gtest/gtest.h>

#include <cerrno>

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

#if defined(_WIN32)
// Windows error numbers: 19-31 move up by 131; sharing and lock violations are access denied.
const std::pair<int, int> kSystemErrors[] = {
    {2, 2},   {3, 3},   {5, 5},     {19, 150}, {21, 152},  {31, 162}, {32, 5},
    {145, 5}, {183, 5}, {112, 101}, {206, 3},  {123, 123}, {18, 18},  {33, 33},
};
#else
// Each errno becomes the code the Windows build gives for the same fault (the Windows error named
// beside it, after the rule above).
const std::pair<int, int> kSystemErrors[] = {
    {0, 0},                    // success
    {EPERM, 5},                // ERROR_ACCESS_DENIED
    {ENOENT, 2},               // ERROR_FILE_NOT_FOUND
    {EINTR, 995},              // ERROR_OPERATION_ABORTED
    {EIO, 162},                // ERROR_GEN_FAILURE (31), outside a read or write
    {ENXIO, 151},              // ERROR_BAD_UNIT (20)
    {EBADF, 6},                // ERROR_INVALID_HANDLE
    {ENOMEM, 8},               // ERROR_NOT_ENOUGH_MEMORY
    {EACCES, 5},               // ERROR_ACCESS_DENIED
    {EFAULT, 998},             // ERROR_NOACCESS
    {EBUSY, 170},              // ERROR_BUSY
    {EEXIST, 80},              // ERROR_FILE_EXISTS
    {EXDEV, 17},               // ERROR_NOT_SAME_DEVICE
    {ENODEV, 151},             // ERROR_BAD_UNIT (20)
    {ENOTDIR, 3},              // ERROR_PATH_NOT_FOUND
    {EISDIR, 5},               // ERROR_ACCESS_DENIED
    {EINVAL, 87},              // ERROR_INVALID_PARAMETER
    {ENFILE, 4},               // ERROR_TOO_MANY_OPEN_FILES
    {EMFILE, 4},               // ERROR_TOO_MANY_OPEN_FILES
    {ENOTTY, 1},               // ERROR_INVALID_FUNCTION
    {ETXTBSY, 5},              // ERROR_SHARING_VIOLATION (32)
    {EFBIG, 223},              // ERROR_FILE_TOO_LARGE
    {ENOSPC, 101},             // ERROR_DISK_FULL (112)
    {ESPIPE, 6},               // the Windows build's seek on a pipe or console
    {EROFS, 150},              // ERROR_WRITE_PROTECT (19)
    {EMLINK, 1142},            // ERROR_TOO_MANY_LINKS
    {EPIPE, 232},              // ERROR_NO_DATA
    {EDEADLK, 1131},           // ERROR_POSSIBLE_DEADLOCK
    {ENAMETOOLONG, 3},         // ERROR_FILENAME_EXCED_RANGE (206)
    {ENOSYS, 120},             // ERROR_CALL_NOT_IMPLEMENTED
    {ENOTEMPTY, 5},            // ERROR_DIR_NOT_EMPTY (145)
    {ELOOP, 1921},             // ERROR_CANT_RESOLVE_FILENAME
    {ENOLINK, 64},             // ERROR_NETNAME_DELETED
    {EOVERFLOW, 223},          // ERROR_FILE_TOO_LARGE
    {EBADFD, 6},               // ERROR_INVALID_HANDLE
    {EILSEQ, 123},             // ERROR_INVALID_NAME
    {EOPNOTSUPP, 50},          // ERROR_NOT_SUPPORTED
    {ENETDOWN, 1231},          // ERROR_NETWORK_UNREACHABLE
    {ENETUNREACH, 1231},       // ERROR_NETWORK_UNREACHABLE
    {ENETRESET, 64},           // ERROR_NETNAME_DELETED
    {ECONNABORTED, 1236},      // ERROR_CONNECTION_ABORTED
    {ECONNRESET, 64},          // ERROR_NETNAME_DELETED
    {ENOBUFS, 1450},           // ERROR_NO_SYSTEM_RESOURCES
    {ENOTCONN, 233},           // ERROR_PIPE_NOT_CONNECTED
    {ESHUTDOWN, 232},          // ERROR_NO_DATA
    {ETIMEDOUT, 121},          // ERROR_SEM_TIMEOUT
    {ECONNREFUSED, 1225},      // ERROR_CONNECTION_REFUSED
    {EHOSTDOWN, 1256},         // ERROR_HOST_DOWN
    {EHOSTUNREACH, 1232},      // ERROR_HOST_UNREACHABLE
    {ESTALE, 1006},            // ERROR_FILE_INVALID
    {EUCLEAN, 1392},           // ERROR_FILE_CORRUPT
    {EREMOTEIO, 59},           // ERROR_UNEXP_NET_ERR
    {EDQUOT, 101},             // ERROR_DISK_FULL (112)
    {ENOMEDIUM, 152},          // ERROR_NOT_READY (21)
    {EMEDIUMTYPE, 1785},       // ERROR_UNRECOGNIZED_MEDIA
    {ECANCELED, 995},          // ERROR_OPERATION_ABORTED
    {EAGAIN, 20000 + EAGAIN},  // no counterpart: reads and writes wait instead
    {ECHILD, 20000 + ECHILD},  // no counterpart
};

// An errno with no Windows counterpart never lands on a code of the message table, whatever its
// number (EIO is 5, ENETDOWN 100, ECONNRESET 104, ...).
TEST(IoCodes, ErrnosWithoutAWindowsCounterpartStayOutsideTheMessageTable) {
  for (int system_error = 1; system_error < 256; ++system_error) {
    bool listed = false;
    for (auto [listed_error, code] : kSystemErrors) listed |= listed_error == system_error;
    if (listed) continue;
    int code = os::IoCodeFromSystemError(system_error);
    EXPECT_EQ(code, 20000 + system_error) << system_error;
    EXPECT_EQ(IoCodeMessage(code).rfind("Unknown Run-Time error : ", 0), 0u) << system_error;
  }
}
#endif

TEST(IoCodes, SystemErrorsMapToIoCodes) {
  for (auto [system_error, code] : kSystemErrors)
    EXPECT_EQ(os::IoCodeFromSystemError(system_error), code) << system_error;
}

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
