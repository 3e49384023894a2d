// Input/output codes: messages, the system error mapping and the check that raises them.
#include "platform/iocodes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/os.h"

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
const std::pair<int, int> kSystemErrors[] = {
    {ENOENT, 2}, {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {EMFILE, 4},   {ENFILE, 4}, {EACCES, 5},
    {EPERM, 5},  {EROFS, 5},   {EBADF, 6},        {ENOSPC, 101}, {EIO, EIO},  {EISDIR, EISDIR},
};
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
