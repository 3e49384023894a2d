// The POSIX system calls: the defaults of the table in syscalls.h, one request each, and the wait
// of the retry rule (posix.h).
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/os/posix.h"

// Every file call takes 64-bit offsets, sizes and inode numbers, also in the 32-bit build (its
// toolchain asks for them): a file past 2 GiB or an inode number beyond 32 bits is no error.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "needs large-file support");

namespace platform::os {
namespace {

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

// The name is copied to the stack, not to the heap: the executable's path is resolved link by link
// while the heap tracer counts every block, and the report's figures must not depend on how the
// path was found (process_posix.cpp).
int SystemReadLink(std::string_view name, char* buffer, std::size_t size, std::size_t& got) {
  char native[PATH_MAX];
  if (name.size() >= sizeof native) return ENAMETOOLONG;
  std::memcpy(native, name.data(), name.size());
  native[name.size()] = '\0';
  ssize_t n = readlink(native, buffer, size);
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

bool WaitUntilReady(Handle handle, Readiness readiness) {
  return Retried([&] { return Calls().wait(handle, readiness); }) == 0;
}

}  // namespace platform::os
