// The Windows system calls: the defaults of the table in syscalls.h, one request each.
#include <windows.h>

#include <string>

#include "platform/os/syscalls.h"

namespace platform::os {

namespace {

// A handle the process got from the system; only cast back and forth here.
HANDLE ToHandle(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}
Handle FromHandle(HANDLE handle) {
  return reinterpret_cast<Handle>(handle);
}

// The UTF-16 form of a UTF-8 name; false when the name is not valid UTF-8. Such a name names no
// file: the replacement character of a lenient conversion would name some other file.
bool WideName(std::string_view name, std::wstring& wide) {
  wide.clear();
  if (name.empty()) return true;
  if (name.size() > 0x7FFFFFFF) return false;
  auto size = static_cast<int>(name.size());
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(), n) == n;
}

// Text files keep at most 255 UTF-16 code units of their name; the cut never leaves half of a
// surrogate pair behind.
bool FileName(std::string_view name, std::wstring& wide) {
  if (!WideName(name, wide)) return false;
  constexpr std::size_t kKept = 255;
  if (wide.size() > kKept) wide.resize(IS_HIGH_SURROGATE(wide[kKept - 1]) ? kKept - 1 : kKept);
  return true;
}

int LastError() {
  return static_cast<int>(GetLastError());
}

// One call moves at most 1 GiB, which a DWORD always holds.
DWORD Chunk(std::size_t size) {
  return size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
}

// Each call below reads the system's error before anything else runs: releasing the name, even,
// may change it.
int SystemOpen(std::string_view name, OpenMode mode, Handle& handle) {
  std::wstring wide;
  if (!FileName(name, wide)) return ERROR_FILE_NOT_FOUND;
  // Others may read the file while it is open, but not write or delete it.
  bool reading = mode == OpenMode::kRead || mode == OpenMode::kReadWaiting;
  HANDLE file =
      CreateFileW(wide.c_str(), reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  reading ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  // A pipe has no end to move to.
  LARGE_INTEGER zero{};
  if (!reading && GetFileType(file) == FILE_TYPE_DISK &&
      !SetFilePointerEx(file, zero, nullptr, FILE_END)) {
    int error = LastError();
    CloseHandle(file);
    return error;
  }
  handle = FromHandle(file);
  return 0;
}

int SystemRead(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  DWORD n = 0;
  if (!ReadFile(ToHandle(handle), buffer, Chunk(size), &n, nullptr)) return LastError();
  got = n;
  return 0;
}

int SystemWrite(Handle handle, const void* data, std::size_t size, std::size_t& written) {
  DWORD n = 0;
  if (!WriteFile(ToHandle(handle), data, Chunk(size), &n, nullptr)) return LastError();
  written = n;
  return 0;
}

int SystemClose(Handle handle) {
  return CloseHandle(ToHandle(handle)) ? 0 : LastError();
}

int SystemRemove(std::string_view name) {
  std::wstring wide;
  if (!WideName(name, wide)) return ERROR_FILE_NOT_FOUND;
  if (DeleteFileW(wide.c_str())) return 0;
  return LastError();
}

int SystemNameStatus(std::string_view name, FileStatus& status) {
  std::wstring wide;
  if (!WideName(name, wide)) return ERROR_FILE_NOT_FOUND;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  status = FileStatus{};
  status.kind = attributes & FILE_ATTRIBUTE_DIRECTORY ? FileKind::kDirectory : FileKind::kRegular;
  return 0;
}

int SystemHandleStatus(Handle handle, FileStatus& status) {
  HANDLE file = ToHandle(handle);
  status = FileStatus{};
  SetLastError(NO_ERROR);  // FILE_TYPE_UNKNOWN is also the answer for a handle of no known kind
  switch (GetFileType(file)) {
    case FILE_TYPE_DISK: {
      LARGE_INTEGER size;
      if (!GetFileSizeEx(file, &size)) return LastError();
      status.kind = FileKind::kRegular;
      status.size = size.QuadPart;
      return 0;
    }
    case FILE_TYPE_PIPE:
      // A named pipe answers with its server's details; a Unix FIFO that wine opened does not.
      status.kind = GetNamedPipeInfo(file, nullptr, nullptr, nullptr, nullptr)
                        ? FileKind::kNamedPipe
                        : FileKind::kPipe;
      return 0;
    case FILE_TYPE_CHAR:
      status.kind = FileKind::kCharacterDevice;
      return 0;
    default:
      return GetLastError() == NO_ERROR ? 0 : LastError();
  }
}

int SystemSeek(Handle handle, std::int64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return SetFilePointerEx(ToHandle(handle), distance, nullptr, FILE_CURRENT) ? 0 : LastError();
}

int SystemPeek(Handle handle, void* buffer, std::size_t size, std::size_t& got) {
  DWORD copied = 0, available = 0;
  if (!PeekNamedPipe(ToHandle(handle), buffer, Chunk(size), &copied, &available, nullptr))
    return LastError();
  got = copied;
  return 0;
}

// The calls that only POSIX has.
int NotHere(auto...) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

SystemCalls& Calls() {
  static SystemCalls calls{SystemOpen,
                           SystemRead,
                           SystemWrite,
                           SystemClose,
                           SystemRemove,
                           SystemNameStatus,
                           SystemHandleStatus,
                           SystemSeek,
                           SystemPeek,
                           NotHere<Handle, Handle, std::size_t, bool, std::size_t&>,
                           NotHere<Handle&, Handle&>,
                           NotHere<Handle, Readiness>,
                           NotHere<Handle>,
                           NotHere<Handle, Handle>,
                           NotHere<std::string_view, char*, std::size_t, std::size_t&>};
  return calls;
}

}  // namespace platform::os
