// POSIX files and names: open, read, write, seek, close, existence and deletion.
#include <errno.h>

#include <string>
#include <utility>

#include "platform/os/posix.h"

namespace platform::os {

// Translates a UTF-8 name to the system's form: a backslash separates directories here too, so
// ".\name" means "./name".
std::string NativeName(std::string_view name) {
  std::string native(name);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

namespace {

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

}  // namespace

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
  // Only a file or a FIFO takes the lines; writes to a FIFO wait for it again, as to any other (a
  // regular file's writes never wait, whatever its mode says).
  FileStatus status;
  int error = Retried([&] { return Calls().handle_status(handle, status); });
  if (error == 0 && status.kind != FileKind::kRegular && status.kind != FileKind::kPipe)
    error = EACCES;
  if (error == 0 && status.kind == FileKind::kPipe)
    error = Retried([&] { return Calls().set_blocking(handle); });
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

}  // namespace platform::os
