// Windows files and names: open, read, write, seek, close, existence and deletion.
#include <windows.h>

#include "platform/os/syscalls.h"

namespace platform::os {

// Windows calls are not interrupted by signals, nor do they meet handles in non-blocking mode
// here: each is made once.
bool RegularFileExists(std::string_view name) {
  FileStatus status;
  return Calls().name_status(name, status) == 0 && status.kind != FileKind::kDirectory;
}

bool RemoveFile(std::string_view name) {
  return Calls().remove(name) == 0;
}

int OpenForReading(std::string_view name, Handle& handle) {
  return IoCodeFromSystemError(Calls().open(name, OpenMode::kRead, handle));
}

// Windows has no open that waits for a writer: a named pipe's open fails at once without its
// server, as OpenForReading's does.
int OpenForReadingWaiting(std::string_view name, Handle& handle) {
  return IoCodeFromSystemError(Calls().open(name, OpenMode::kReadWaiting, handle));
}

// The open of a named pipe never waits: without a server it fails at once.
int OpenForAppending(std::string_view name, Handle& handle) {
  if (int error = Calls().open(name, OpenMode::kAppend, handle))
    return IoCodeFromSystemError(error);
  // Only a file, or a named pipe with its server at the other end, takes the lines: a console or
  // device (CON, NUL, COM1) is refused, and so is a Unix FIFO under wine, which opens it without
  // telling whether a reader is there (with none, what is written would be lost, and once its
  // buffer is full the write would wait for ever).
  FileStatus status;
  int error = Calls().handle_status(handle, status);
  if (error == 0 && status.kind != FileKind::kRegular && status.kind != FileKind::kNamedPipe)
    error = ERROR_ACCESS_DENIED;
  if (error == 0) return 0;
  Calls().close(handle);
  handle = kNoHandle;
  return IoCodeFromSystemError(error);
}

int Read(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  int error = Calls().read(handle, buffer, size, got);
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {  // the end of the input
    got = 0;
    return 0;
  }
  return IoCodeFromSystemError(error);
}

int WriteAll(Handle handle, const void* data, std::size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t written = 0;
    if (int error = Calls().write(handle, bytes, size, written))
      return IoCodeFromSystemError(error);
    if (written == 0) return IoCodeFromSystemError(ERROR_WRITE_FAULT);  // never loop for ever
    bytes += written;
    size -= written;
  }
  return 0;
}

int SeekRelative(Handle handle, std::int64_t offset) {
  return IoCodeFromSystemError(Calls().seek(handle, offset));
}

std::int64_t FileSize(Handle handle) {
  FileStatus status;
  return Calls().handle_status(handle, status) == 0 ? status.size : -1;
}

int Close(Handle handle) {
  return IoCodeFromSystemError(Calls().close(handle));
}

}  // namespace platform::os
