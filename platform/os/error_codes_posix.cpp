// POSIX errors as input/output codes, through the Windows error of the same fault (the errno
// table), and their messages.
#include <errno.h>

#include <cstring>
#include <string>

#include "platform/os/posix.h"

namespace platform::os {

namespace {

// How an errno becomes an input/output code: through the Windows error of the same fault, so that
// a fault reads the same on both systems; each row names that error, and IoCodeFromWindowsError
// (io_code_rule.cpp) turns it into the code as on Windows.
struct ErrnoWindowsError {
  int system_error;
  int windows_error;
};
constexpr ErrnoWindowsError kErrnoWindowsErrors[] = {
    {EPERM, 5},            // ERROR_ACCESS_DENIED
    {ENOENT, 2},           // ERROR_FILE_NOT_FOUND
    {EINTR, 995},          // ERROR_OPERATION_ABORTED (calls are retried; this is for the rest)
    {EIO, 31},             // ERROR_GEN_FAILURE; a read or write tells its own, below
    {ENXIO, 20},           // ERROR_BAD_UNIT: the device is not there
    {EBADF, 6},            // ERROR_INVALID_HANDLE
    {ENOMEM, 8},           // ERROR_NOT_ENOUGH_MEMORY
    {EACCES, 5},           // ERROR_ACCESS_DENIED
    {EFAULT, 998},         // ERROR_NOACCESS
    {EBUSY, 170},          // ERROR_BUSY
    {EEXIST, 80},          // ERROR_FILE_EXISTS
    {EXDEV, 17},           // ERROR_NOT_SAME_DEVICE
    {ENODEV, 20},          // ERROR_BAD_UNIT
    {ENOTDIR, 3},          // ERROR_PATH_NOT_FOUND: a part of the path is not a directory
    {EISDIR, 5},           // ERROR_ACCESS_DENIED, as for a directory opened as a file
    {EINVAL, 87},          // ERROR_INVALID_PARAMETER
    {ENFILE, 4},           // ERROR_TOO_MANY_OPEN_FILES
    {EMFILE, 4},           // ERROR_TOO_MANY_OPEN_FILES
    {ENOTTY, 1},           // ERROR_INVALID_FUNCTION
    {ETXTBSY, 32},         // ERROR_SHARING_VIOLATION: a running program's file
    {EFBIG, 223},          // ERROR_FILE_TOO_LARGE
    {ENOSPC, 112},         // ERROR_DISK_FULL
    {ESPIPE, 6},           // as the Windows build answers a seek on a pipe or console
    {EROFS, 19},           // ERROR_WRITE_PROTECT
    {EMLINK, 1142},        // ERROR_TOO_MANY_LINKS
    {EPIPE, 232},          // ERROR_NO_DATA: written to a pipe whose reader has gone
    {EDEADLK, 1131},       // ERROR_POSSIBLE_DEADLOCK
    {ENAMETOOLONG, 206},   // ERROR_FILENAME_EXCED_RANGE
    {ENOSYS, 120},         // ERROR_CALL_NOT_IMPLEMENTED
    {ENOTEMPTY, 145},      // ERROR_DIR_NOT_EMPTY
    {ELOOP, 1921},         // ERROR_CANT_RESOLVE_FILENAME: a loop of symbolic links
    {ENOLINK, 64},         // ERROR_NETNAME_DELETED: the link to a remote file is gone
    {EOVERFLOW, 223},      // ERROR_FILE_TOO_LARGE, for the call that met it
    {EBADFD, 6},           // ERROR_INVALID_HANDLE
    {EILSEQ, 123},         // ERROR_INVALID_NAME: a name the file system cannot hold
    {EOPNOTSUPP, 50},      // ERROR_NOT_SUPPORTED
    {ENETDOWN, 1231},      // ERROR_NETWORK_UNREACHABLE
    {ENETUNREACH, 1231},   // ERROR_NETWORK_UNREACHABLE
    {ENETRESET, 64},       // ERROR_NETNAME_DELETED
    {ECONNABORTED, 1236},  // ERROR_CONNECTION_ABORTED
    {ECONNRESET, 64},      // ERROR_NETNAME_DELETED, as a read of a reset connection gives
    {ENOBUFS, 1450},       // ERROR_NO_SYSTEM_RESOURCES
    {ENOTCONN, 233},       // ERROR_PIPE_NOT_CONNECTED
    {ESHUTDOWN, 232},      // ERROR_NO_DATA: written after the connection was shut down
    {ETIMEDOUT, 121},      // ERROR_SEM_TIMEOUT
    {ECONNREFUSED, 1225},  // ERROR_CONNECTION_REFUSED
    {EHOSTDOWN, 1256},     // ERROR_HOST_DOWN
    {EHOSTUNREACH, 1232},  // ERROR_HOST_UNREACHABLE
    {ESTALE, 1006},        // ERROR_FILE_INVALID: the open file is no longer valid
    {EUCLEAN, 1392},       // ERROR_FILE_CORRUPT
    {EREMOTEIO, 59},       // ERROR_UNEXP_NET_ERR
    {EDQUOT, 112},         // ERROR_DISK_FULL, as a write beyond a user's quota gives
    {ENOMEDIUM, 21},       // ERROR_NOT_READY: no medium in the drive
    {EMEDIUMTYPE, 1785},   // ERROR_UNRECOGNIZED_MEDIA
    {ECANCELED, 995},      // ERROR_OPERATION_ABORTED
};

// An errno with no Windows counterpart (EAGAIN among them: reads and writes wait instead) becomes
// this plus its number: never a code of the message table, nor of a row above.
constexpr int kUnmappedErrnoBase = 20000;

// The last error that became a code, for its message.
int last_system_error = 0;

}  // namespace

int IoCodeFromSystemError(int system_error) {
  if (system_error == 0) return 0;
  last_system_error = system_error;
  for (const ErrnoWindowsError& row : kErrnoWindowsErrors)
    if (row.system_error == system_error) return IoCodeFromWindowsError(row.windows_error);
  return kUnmappedErrnoBase + system_error;
}

std::string TakeSystemErrorMessage() {
  std::string message = last_system_error == 0 ? "" : std::strerror(last_system_error);
  last_system_error = 0;
  return message;
}

int TransferIoCode(int system_error, int fault) {
  if (system_error != EIO) return IoCodeFromSystemError(system_error);
  IoCodeFromSystemError(system_error);  // its message stays the system's
  return IoCodeFromWindowsError(fault);
}

}  // namespace platform::os
