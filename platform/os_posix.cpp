// POSIX side of the operating-system interface.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"
#include "syscalls.h"

namespace platform::os {
namespace {

int SystemOpen(std::string_view name, OpenMode mode, Handle& handle) {
  int flags = mode == OpenMode::kRead ? O_RDONLY : O_WRONLY | O_APPEND | O_CREAT;
  int fd = ::open(std::string(name).c_str(), flags | O_CLOEXEC, 0666);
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
  return ::close(static_cast<int>(handle)) == 0 ? 0 : errno;
}

int SystemRemove(std::string_view name) {
  return ::unlink(std::string(name).c_str()) == 0 ? 0 : errno;
}

}  // namespace

SystemCalls& Calls() {
  static SystemCalls calls{SystemOpen, SystemRead, SystemWrite, SystemClose, SystemRemove};
  return calls;
}

namespace {

// Translates a UTF-8 name to the system's form: a backslash separates directories here too, so
// ".\name" means "./name".
std::string NativeName(std::string_view name) {
  std::string native(name);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

int LastIoCode() {
  return IoCodeFromSystemError(errno);
}

}  // namespace

Handle StandardInput() {
  return STDIN_FILENO;
}
Handle StandardOutput() {
  return STDOUT_FILENO;
}
Handle StandardError() {
  return STDERR_FILENO;
}
bool IsStandardHandle(Handle handle) {
  return handle >= 0 && handle <= 2;
}

// errno values that have an input/output code of their own; any other number is used unchanged.
int IoCodeFromSystemError(int system_error) {
  switch (system_error) {
    case ENOENT:
      return 2;    // File not found
    case ENOTDIR:  // a path component is not a directory
    case ENAMETOOLONG:
      return 3;  // Invalid filename
    case EMFILE:
    case ENFILE:
      return 4;  // Too many open files
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;  // Access denied
    case EBADF:
      return 6;  // Invalid file handle
    case ENOSPC:
      return 101;  // Disk Full
    default:
      return system_error;
  }
}

bool FileExists(std::string_view name) {
  struct stat info;
  return stat(NativeName(name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DeleteFile(std::string_view name) {
  return Calls().remove(NativeName(name)) == 0;
}

// Opens, retrying when a signal interrupts the call.
int Open(std::string_view name, OpenMode mode, Handle& handle) {
  int error;
  do error = Calls().open(NativeName(name), mode, handle);
  while (error == EINTR);
  return error;
}

int OpenForReading(std::string_view name, Handle& handle) {
  if (int error = Open(name, OpenMode::kRead, handle)) return IoCodeFromSystemError(error);
  // open() succeeds on a directory; reading it would fail later with a less useful code.
  struct stat info;
  if (fstat(static_cast<int>(handle), &info) == 0 && S_ISDIR(info.st_mode)) {
    Calls().close(handle);
    handle = kNoHandle;
    return IoCodeFromSystemError(EISDIR);
  }
  return 0;
}

int OpenForAppending(std::string_view name, Handle& handle) {
  return IoCodeFromSystemError(Open(name, OpenMode::kAppend, handle));
}

int Read(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  int error;
  got = 0;
  do error = Calls().read(handle, buffer, size, got);
  while (error == EINTR);
  if (error == EPIPE) got = 0;  // a broken pipe is the end of the input
  return error == EPIPE ? 0 : IoCodeFromSystemError(error);
}

int Write(Handle handle, const void* data, std::size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t written = 0;
    int error = Calls().write(handle, bytes, size, written);
    if (error == EINTR) continue;
    if (error != 0) return IoCodeFromSystemError(error);
    if (written == 0) return IoCodeFromSystemError(EIO);  // no progress: never loop for ever
    bytes += written;
    size -= written;
  }
  return 0;
}

int SeekRelative(Handle handle, std::int64_t offset) {
  return lseek(static_cast<int>(handle), offset, SEEK_CUR) < 0 ? LastIoCode() : 0;
}

std::int64_t FileSize(Handle handle) {
  struct stat info;
  if (fstat(static_cast<int>(handle), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

int Close(Handle handle) {
  // The descriptor is released even when close() reports an error, so it is never retried.
  int error = Calls().close(handle);
  return error == EINTR ? 0 : IoCodeFromSystemError(error);
}

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
}

void CommandLine(int&, char**&) {}  // the arguments are the bytes the system passed

void ExecutablePath(char* buffer, std::size_t size) {
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  buffer[n > 0 ? n : 0] = '\0';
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

void StackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  // The program has one thread, so its stack is looked up once.
  static std::uintptr_t stack_low = 0, stack_high = 0;
  if (stack_high == 0) {
    pthread_attr_t attributes;
    void* base;
    std::size_t size;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
        stack_low = reinterpret_cast<std::uintptr_t>(base);
        stack_high = stack_low + size;
      }
      pthread_attr_destroy(&attributes);
    }
  }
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
