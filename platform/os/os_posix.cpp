// POSIX side of the operating-system interface.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/os/os.h"
#include "platform/os/syscalls.h"

// Every file call takes 64-bit offsets, sizes and inode numbers, also in the 32-bit build (its
// toolchain asks for them): a file past 2 GiB or an inode number beyond 32 bits is no error.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "needs large-file support");

namespace platform::os {
namespace {

// ---- The system calls: the defaults of the table in syscalls.h, one request each.

int ErrorOf(int result) {
  return result < 0 ? errno : 0;
}

int SystemOpen(std::string_view name, OpenMode mode, Handle& handle) {
  int fd;
  if (mode == OpenMode::kPlaceholder) {
    fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    // No open waits but the one asked to: a FIFO opened for reading without a writer opens at
    // once (and is then set to wait in its reads), one opened for appending without a reader
    // fails at once (ENXIO), as does a device's open. A file opened for appending is never reached
    // through a final symbolic link: a link left where the file should lie could send what is
    // written into any file its owner can reach.
    int flags = mode == OpenMode::kReadWaiting ? O_RDONLY
                : mode == OpenMode::kRead      ? O_RDONLY | O_NONBLOCK
                                          : O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
    fd = ::open(std::string(name).c_str(), flags | O_CLOEXEC, 0666);
  }
  if (fd < 0) return errno;
  handle = fd;
  return 0;
}

int SystemRead(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  ssize_t n = ::read(static_cast<int>(handle), buffer, size);
  if (n < 0) return errno;
  got = static_cast<std::size_t>(n);
  return 0;
}

int SystemWrite(Handle handle, const void* data, std::size_t size, std::size_t& written) {
  ssize_t n = ::write(static_cast<int>(handle), data, size);
  if (n < 0) return errno;
  written = static_cast<std::size_t>(n);
  return 0;
}

int SystemClose(Handle handle) {
  return ErrorOf(::close(static_cast<int>(handle)));
}

// A file goes only when this user may write it, as Windows deletes no read-only file: POSIX would
// unlink a file whatever its own mode, so the deletion asks first whether the write bit that
// applies to this user (the owner's, the group's or the others', as the system chooses) is on.
// Root may write every file, so for root no file is read-only: it goes, as the open for appending
// that follows would write to it anyway. A symbolic link is asked about itself, and always goes.
int SystemRemove(std::string_view name) {
  std::string native(name);
  if (faccessat(AT_FDCWD, native.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  return ErrorOf(::unlink(native.c_str()));
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISFIFO(mode)) return FileKind::kPipe;
  if (S_ISCHR(mode)) return FileKind::kCharacterDevice;
  return FileKind::kOther;
}

FileStatus StatusOf(const struct stat& info) {
  FileStatus status;
  status.kind = KindOf(info.st_mode);
  if (status.kind == FileKind::kRegular) status.size = info.st_size;
  return status;
}

int SystemNameStatus(std::string_view name, FileStatus& status) {
  struct stat info;
  if (::stat(std::string(name).c_str(), &info) != 0) return errno;
  status = StatusOf(info);
  return 0;
}

int SystemHandleStatus(Handle handle, FileStatus& status) {
  int fd = static_cast<int>(handle);
  struct stat info;
  if (::fstat(fd, &info) != 0) return errno;
  status = StatusOf(info);
  if (S_ISSOCK(info.st_mode)) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return errno;
    status.kind = type == SOCK_STREAM ? FileKind::kStreamSocket : FileKind::kMessageSocket;
  }
  return 0;
}

int SystemSeek(Handle handle, std::int64_t offset) {
  return lseek(static_cast<int>(handle), offset, SEEK_CUR) < 0 ? errno : 0;
}

int SystemPeek(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  ssize_t n = recv(static_cast<int>(handle), buffer, size, MSG_PEEK);
  if (n < 0) return errno;
  got = static_cast<std::size_t>(n);
  return 0;
}

int SystemTee(Handle from, Handle into, std::size_t size, bool wait, std::size_t& copied) {
  ssize_t n =
      ::tee(static_cast<int>(from), static_cast<int>(into), size, wait ? 0 : SPLICE_F_NONBLOCK);
  if (n < 0) return errno;
  copied = static_cast<std::size_t>(n);
  return 0;
}

int SystemMakePipe(Handle& read_end, Handle& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  read_end = ends[0];
  write_end = ends[1];
  return 0;
}

int SystemWait(Handle handle, Readiness readiness) {
  short events = readiness == Readiness::kInput ? POLLIN : POLLOUT;
  pollfd request{static_cast<int>(handle), events, 0};
  int ready = poll(&request, 1, -1);
  if (ready < 0) return errno;
  return request.revents & POLLNVAL ? EBADF : 0;
}

int SystemSetBlocking(Handle handle) {
  int fd = static_cast<int>(handle);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  return flags & O_NONBLOCK ? ErrorOf(fcntl(fd, F_SETFL, flags & ~O_NONBLOCK)) : 0;
}

int SystemMoveHandle(Handle handle, Handle target) {
  return ErrorOf(dup3(static_cast<int>(handle), static_cast<int>(target), O_CLOEXEC));
}

int SystemReadLink(std::string_view name, char* buffer, std::size_t size, std::size_t& got) {
  ssize_t n = readlink(std::string(name).c_str(), buffer, size);
  if (n < 0) return errno;
  got = static_cast<std::size_t>(n);
  return 0;
}

}  // namespace

SystemCalls& Calls() {
  static SystemCalls calls{SystemOpen,        SystemRead,       SystemWrite,        SystemClose,
                           SystemRemove,      SystemNameStatus, SystemHandleStatus, SystemSeek,
                           SystemPeek,        SystemTee,        SystemMakePipe,     SystemWait,
                           SystemSetBlocking, SystemMoveHandle, SystemReadLink};
  return calls;
}

namespace {

bool MustWait(int system_error) {
  return system_error == EAGAIN || system_error == EWOULDBLOCK;
}

int Retried(auto call);

// Waits until `handle` is ready (a standard handle left in non-blocking mode by another program,
// whose flags this process must not change); false when it cannot wait.
bool WaitUntilReady(Handle handle, Readiness readiness) {
  return Retried([&] { return Calls().wait(handle, readiness); }) == 0;
}

// The one rule for a system call that did not get through: one that a signal interrupted is made
// again, and so is one on a handle in non-blocking mode (`waited_on`, when given) that was not
// ready, once the handle is. The one call never made again is close(), which gives the
// descriptor up even when interrupted (Close).
int Retried(auto call, Handle waited_on, Readiness readiness) {
  while (true) {
    int error = call();
    if (error == EINTR) continue;
    if (waited_on != kNoHandle && MustWait(error) && WaitUntilReady(waited_on, readiness)) continue;
    return error;
  }
}
int Retried(auto call) {
  return Retried(call, kNoHandle, Readiness::kInput);
}

}  // namespace

namespace {

// Translates a UTF-8 name to the system's form: a backslash separates directories here too, so
// ".\name" means "./name".
std::string NativeName(std::string_view name) {
  std::string native(name);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

// The length of the UTF-8 sequence at the start of `rest`, or 1 for a byte that starts none.
std::size_t SequenceLength(std::string_view rest) {
  auto lead = static_cast<unsigned char>(rest[0]);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > rest.size()) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80) return 1;
  return length;
}

// The part of a name that a file appended to keeps, as a text file keeps it on Windows: 255 UTF-16
// code units, of which a four-byte sequence takes two; the cut leaves out a sequence that would
// cross it.
std::string KeptName(std::string name) {
  constexpr std::size_t kKeptUnits = 255;
  std::size_t units = 0, kept = 0;
  while (kept < name.size()) {
    std::size_t length = SequenceLength(std::string_view(name).substr(kept));
    std::size_t width = length == 4 ? 2 : 1;
    if (units + width > kKeptUnits) break;
    units += width;
    kept += length;
  }
  name.resize(kept);
  return name;
}

// A closed standard descriptor is answered by this handle, which names no descriptor: every read
// or write of it fails with EBADF, as a missing standard handle fails on Windows.
constexpr Handle kMissingStandardHandle = -2;

// The standard handles as start-up found them, by descriptor number.
Handle standard_handles[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};

bool IsClosedDescriptor(int fd) {
  FileStatus status;
  return Retried([&] { return Calls().handle_status(fd, status); }) == EBADF;
}

// Puts /dev/null (or, where there is none, the root directory) at `fd`, so that no file opened
// later takes the number of a standard descriptor. Should that fail, a file opened later may take
// the number; the standard handle is recorded as missing all the same.
void HoldWithPlaceholder(int fd) {
  Handle placeholder = kNoHandle;
  if (Retried([&] { return Calls().open("", OpenMode::kPlaceholder, placeholder); }) != 0 ||
      placeholder == fd)
    return;
  Retried([&] { return Calls().move_handle(placeholder, fd); });
  Close(placeholder);
}

// Each standard descriptor the process was started without is held by a placeholder and
// recorded as missing.
void HoldClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!IsClosedDescriptor(fd)) continue;
    HoldWithPlaceholder(fd);
    standard_handles[fd] = kMissingStandardHandle;
  }
}

}  // namespace

Handle StandardInput() {
  return standard_handles[STDIN_FILENO];
}
Handle StandardOutput() {
  return standard_handles[STDOUT_FILENO];
}
Handle StandardError() {
  return standard_handles[STDERR_FILENO];
}
// Told apart by the record, not by number: a placeholder is not a standard handle.
bool IsStandardHandle(Handle handle) {
  return handle == StandardInput() || handle == StandardOutput() || handle == StandardError();
}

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

// A device fault met by a read or a write, as Windows tells them apart.
constexpr int kReadFault = 30;   // ERROR_READ_FAULT
constexpr int kWriteFault = 29;  // ERROR_WRITE_FAULT

// An errno with no Windows counterpart (EAGAIN among them: reads and writes wait instead) becomes
// this plus its number: never a code of the message table, nor of a row above.
constexpr int kUnmappedErrnoBase = 20000;

// The code of a failed read or write: that of `fault` for a device fault (EIO), as the table says
// for every other error.
int TransferIoCode(int system_error, int fault) {
  if (system_error != EIO) return IoCodeFromSystemError(system_error);
  IoCodeFromSystemError(system_error);  // its message stays the system's
  return IoCodeFromWindowsError(fault);
}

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

bool RegularFileExists(std::string_view name) {
  FileStatus status;
  std::string native = NativeName(name);
  return Retried([&] { return Calls().name_status(native, status); }) == 0 &&
         status.kind != FileKind::kDirectory;
}

bool RemoveFile(std::string_view name) {
  std::string native = NativeName(name);
  return Retried([&] { return Calls().remove(native); }) == 0;
}

namespace {

int Open(std::string_view name, OpenMode mode, Handle& handle) {
  std::string native = NativeName(name);
  if (mode == OpenMode::kAppend) native = KeptName(std::move(native));
  return Retried([&] { return Calls().open(native, mode, handle); });
}

// Keeps the handle just opened when `error` is 0, else closes it again; the input/output code.
int KeptOrClosed(Handle& handle, int error) {
  if (error == 0) return 0;
  Close(handle);
  handle = kNoHandle;
  return IoCodeFromSystemError(error);
}

// Opens for reading in `mode`, refusing a directory; a handle of another kind than a regular file
// is set to wait in its reads.
int OpenReadable(std::string_view name, OpenMode mode, Handle& handle) {
  if (int error = Open(name, mode, handle)) return IoCodeFromSystemError(error);
  FileStatus status;
  int error = Retried([&] { return Calls().handle_status(handle, status); });
  // open() succeeds on a directory; reading it would fail later with a less useful code.
  if (error == 0 && status.kind == FileKind::kDirectory) error = EISDIR;
  // Its reads wait, as for any file, whether or not its open waited for a writer.
  if (error == 0 && status.kind != FileKind::kRegular)
    error = Retried([&] { return Calls().set_blocking(handle); });
  return KeptOrClosed(handle, error);
}

}  // namespace

int OpenForReading(std::string_view name, Handle& handle) {
  return OpenReadable(name, OpenMode::kRead, handle);
}

int OpenForReadingWaiting(std::string_view name, Handle& handle) {
  return OpenReadable(name, OpenMode::kReadWaiting, handle);
}

int OpenForAppending(std::string_view name, Handle& handle) {
  if (int error = Open(name, OpenMode::kAppend, handle)) return IoCodeFromSystemError(error);
  // Only a file or a FIFO takes the lines; writes to it wait for it again, as to any other.
  FileStatus status;
  int error = Retried([&] { return Calls().handle_status(handle, status); });
  if (error == 0 && status.kind != FileKind::kRegular && status.kind != FileKind::kPipe)
    error = EACCES;
  if (error == 0) error = Retried([&] { return Calls().set_blocking(handle); });
  return KeptOrClosed(handle, error);
}

int Read(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  int error =
      Retried([&] { return Calls().read(handle, buffer, size, got); }, handle, Readiness::kInput);
  if (error == EPIPE) got = 0;  // a broken pipe is the end of the input
  return error == EPIPE ? 0 : TransferIoCode(error, kReadFault);
}

int WriteAll(Handle handle, const void* data, std::size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t written = 0;
    int error = Retried([&] { return Calls().write(handle, bytes, size, written); }, handle,
                        Readiness::kOutput);
    if (error != 0) return TransferIoCode(error, kWriteFault);
    // No progress: never loop for ever.
    if (written == 0) return IoCodeFromWindowsError(kWriteFault);
    bytes += written;
    size -= written;
  }
  return 0;
}

int SeekRelative(Handle handle, std::int64_t offset) {
  return IoCodeFromSystemError(Retried([&] { return Calls().seek(handle, offset); }));
}

namespace {

// The private pipe into which tee(2) copies what waits in a pipe on standard input, so that it
// can be looked at while it stays where it is. Made on first use, kept for the run.
Handle look_pipe[2] = {kNoHandle, kNoHandle};

bool HaveLookPipe() {
  return look_pipe[0] != kNoHandle ||
         Retried([] { return Calls().make_pipe(look_pipe[0], look_pipe[1]); }) == 0;
}

// Takes the `size` bytes that the look pipe holds; its error number when a read fails.
int DrainLookPipe(void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    std::size_t got = 0;
    if (int error = Retried([&] { return Calls().read(look_pipe[0], bytes, size, got); }))
      return error;
    if (got == 0) return EIO;  // the copy is not there: never taken as what the input holds
    bytes += got;
    size -= got;
  }
  return 0;
}

// True when tee(2) copies from this pipe: it may be missing or forbidden where the system is
// confined. The probe waits for nothing; a byte it copies is taken from the look pipe again.
bool TeeWorks(Handle pipe) {
  if (!HaveLookPipe()) return false;
  std::size_t copied = 0;
  int error = Retried([&] { return Calls().tee(pipe, look_pipe[1], 1, false, copied); });
  char byte;
  if (error == 0 && copied > 0) error = DrainLookPipe(&byte, 1);
  return error == 0 || error == EAGAIN;
}

// One look at the front of a pipe: a copy by tee(2) into the look pipe, taken from there.
int LookIntoPipe(Handle pipe, void* buffer, std::size_t size, std::size_t& got) {
  int error = Retried([&] { return Calls().tee(pipe, look_pipe[1], size, true, got); }, pipe,
                      Readiness::kInput);
  return error == 0 && got > 0 ? DrainLookPipe(buffer, got) : error;
}

}  // namespace

LookAhead LookAheadOf(Handle handle) {
  FileStatus status;
  if (Retried([&] { return Calls().handle_status(handle, status); }) != 0) return LookAhead::kNone;
  switch (status.kind) {
    case FileKind::kRegular:
      return LookAhead::kSeekBack;
    case FileKind::kPipe:
      return TeeWorks(handle) ? LookAhead::kPeekPipe : LookAhead::kNone;
    case FileKind::kStreamSocket:
      return LookAhead::kPeekSocket;
    case FileKind::kMessageSocket:
      return LookAhead::kPeekMessage;
    default:
      return LookAhead::kNone;
  }
}

int Peek(Handle handle, LookAhead look_ahead, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  int error;
  if (look_ahead == LookAhead::kPeekPipe) {
    // The look pipe takes at most its capacity at once, 64 KiB or less.
    error = LookIntoPipe(handle, buffer, std::min<std::size_t>(size, 65536), got);
  } else {
    error =
        Retried([&] { return Calls().peek(handle, buffer, size, got); }, handle, Readiness::kInput);
  }
  if (error != 0) got = 0;
  return TransferIoCode(error, kReadFault);
}

std::int64_t FileSize(Handle handle) {
  FileStatus status;
  if (Retried([&] { return Calls().handle_status(handle, status); }) != 0) return -1;
  return status.size;
}

int Close(Handle handle) {
  // The descriptor is released even when close() reports an error, so it is never made again:
  // an interrupted close has closed it (see Retried).
  int error = Calls().close(handle);
  return error == EINTR ? 0 : IoCodeFromSystemError(error);
}

void PrepareProcess() {
  HoldClosedStandardDescriptors();
  signal(SIGPIPE, SIG_IGN);
}

bool CommandLine(int&, char**&) {  // the arguments are the bytes the system passed
  return true;
}

namespace {

// Joins `directory`, a slash and `name` into `path` (PATH_MAX bytes); false when it does not fit.
bool JoinPath(std::string_view directory, std::string_view name, char* path) {
  if (directory.size() + 1 + name.size() >= PATH_MAX) return false;
  std::memcpy(path, directory.data(), directory.size());
  path[directory.size()] = '/';
  std::memcpy(path + directory.size() + 1, name.data(), name.size());
  path[directory.size() + 1 + name.size()] = '\0';
  return true;
}

// The executable a shell would start for a name without a slash, into `path`: the first PATH
// directory that holds an executable file of that name (an empty entry is the current
// directory). False when none does.
bool FindOnPath(std::string_view name, char* path) {
  const char* variable = std::getenv("PATH");
  std::string_view directories = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    FileStatus status;
    if (JoinPath(directory.empty() ? "." : directory, name, path) &&
        Retried([&] { return Calls().name_status(path, status); }) == 0 &&
        status.kind == FileKind::kRegular && access(path, X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    directories.remove_prefix(colon + 1);
  }
}

}  // namespace

// Allocates nothing, so that the heap report counts the same blocks with /proc or without.
void ExecutablePath(const char* argv0, char* buffer, std::size_t size) {
  std::size_t n = 0;
  if (Retried([&] { return Calls().read_link("/proc/self/exe", buffer, size - 1, n); }) == 0 &&
      n > 0) {
    buffer[n] = '\0';
    return;
  }
  // Without /proc: the path the program was started with. Called while the process is still in
  // the directory it started in, realpath() makes it absolute against that directory and
  // resolves links, as /proc does.
  static char found[PATH_MAX], resolved[PATH_MAX];
  std::string_view started = argv0;
  const char* path = argv0;
  if (!started.empty() && started.find('/') == std::string_view::npos && FindOnPath(started, found))
    path = found;
  if (realpath(path, resolved) != nullptr) path = resolved;
  std::size_t length = std::min(std::strlen(path), size - 1);
  std::memcpy(buffer, path, length);
  buffer[length] = '\0';
}

bool EnvironmentVariable(const char* name, char* buffer, std::size_t size) {
  const char* value = std::getenv(name);
  if (value == nullptr || std::strlen(value) >= size) return false;
  std::strcpy(buffer, value);
  return true;
}

namespace {

struct StackWalk {
  void** addresses;
  int capacity;
  int count;
  int skip;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* data) {
  auto& walk = *static_cast<StackWalk*>(data);
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  auto address = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (address == nullptr) return _URC_END_OF_STACK;
  walk.addresses[walk.count++] = address;
  return walk.count == walk.capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

int CaptureStack(void** addresses, int capacity) {
  if (capacity <= 0) return 0;
  StackWalk walk{addresses, capacity, 0, 1};  // skip this function's own frame
  _Unwind_Backtrace(CollectFrame, &walk);
  return walk.count;
}

// The System V ABIs of both targets put the frame register right below the return address.
bool FramePointersFormChain() {
  return true;
}

namespace {

// The main thread's stack, from what the system handed the process: the kernel puts the program's
// file name at the very top of it (AT_EXECFN), and the stack may grow down by its resource limit
// from there. Nothing here allocates, unlike the C library's thread attributes, which read a file
// of the system's through its streams. False when they cannot be learned.
bool LearnStackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  auto here = reinterpret_cast<std::uintptr_t>(&name);
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (name == nullptr || page == 0 || page & (page - 1)) return false;
  high = (reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + page) & ~(page - 1);
  if (high <= here) return false;  // not the stack this code runs on
  rlimit limit;
  std::uintptr_t size = high - page;  // no limit: as far down as the address space goes
  if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < size)
    size = static_cast<std::uintptr_t>(limit.rlim_cur);
  low = high - size;
  return low < here;
}

}  // namespace

void StackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  // The program has one thread, so its stack is looked up once; a failure is remembered too, and
  // leaves an empty range.
  static bool learned = false;
  static std::uintptr_t stack_low = 0, stack_high = 0;
  if (!learned && !LearnStackBounds(stack_low, stack_high)) stack_low = stack_high = 0;
  learned = true;
  low = stack_low;
  high = stack_high;
}

void AdviseHugePages(void* block, std::size_t size) {
  constexpr std::uintptr_t kPage = 4096;
  auto first = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  auto last = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace platform::os
