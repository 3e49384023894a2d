// Windows side of the operating-system interface.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/os/allocator.h"
#include "platform/os/os.h"
#include "platform/os/syscalls.h"
#include "platform/os/windows_modules.h"

// The C run-time's split of the command line into wide arguments (msvcrt.dll), which no public
// header declares; its last argument is the run-time's start-up record, of one int.
struct StartupInfo {
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                              int expand_wildcards, StartupInfo* startup);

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

// Writes the UTF-8 form of `wide` into `out` (NUL-terminated, cut to fit).
void Narrow(const wchar_t* wide, char* out, std::size_t size) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) out[0] = '\0';
  out[size - 1] = '\0';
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

Handle StandardInput() {
  return FromHandle(GetStdHandle(STD_INPUT_HANDLE));
}
Handle StandardOutput() {
  return FromHandle(GetStdHandle(STD_OUTPUT_HANDLE));
}
Handle StandardError() {
  return FromHandle(GetStdHandle(STD_ERROR_HANDLE));
}
bool IsStandardHandle(Handle handle) {
  return handle == StandardInput() || handle == StandardOutput() || handle == StandardError();
}

namespace {
// The last error that became a code, for its message.
DWORD last_system_error = 0;
}  // namespace

int IoCodeFromSystemError(int system_error) {
  if (system_error != 0) last_system_error = static_cast<DWORD>(system_error);
  return IoCodeFromWindowsError(system_error);
}

std::string TakeSystemErrorMessage() {
  if (last_system_error == 0) return {};
  wchar_t* wide = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, last_system_error, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string message;
  if (length != 0) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
    message.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), message.data(), size, nullptr,
                        nullptr);
  }
  LocalFree(wide);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  if (message.empty()) message = "system error " + std::to_string(last_system_error);
  last_system_error = 0;
  return message;
}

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

// A pipe that can be peeked (under wine, one from a Unix pipe cannot: ERROR_NOT_SUPPORTED).
LookAhead LookAheadOf(Handle handle) {
  FileStatus status;
  if (Calls().handle_status(handle, status) != 0) return LookAhead::kNone;
  if (status.kind == FileKind::kRegular) return LookAhead::kSeekBack;
  if (status.kind != FileKind::kPipe && status.kind != FileKind::kNamedPipe)
    return LookAhead::kNone;
  std::size_t got = 0;
  int error = Calls().peek(handle, nullptr, 0, got);
  return error == 0 || error == ERROR_BROKEN_PIPE ? LookAhead::kPeekPipe : LookAhead::kNone;
}

int Peek(Handle handle, LookAhead, void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  int error;
  while ((error = Calls().peek(handle, buffer, size, got)) == 0 && got == 0) {
    // A read of no bytes waits until the pipe holds some, or its writer has gone, and takes
    // nothing.
    std::size_t none = 0;
    if ((error = Calls().read(handle, buffer, 0, none)) != 0) break;
  }
  if (error != 0) got = 0;
  return error == ERROR_BROKEN_PIPE ? 0 : IoCodeFromSystemError(error);  // the end of the input
}

std::int64_t FileSize(Handle handle) {
  FileStatus status;
  return Calls().handle_status(handle, status) == 0 ? status.size : -1;
}

int Close(Handle handle) {
  return IoCodeFromSystemError(Calls().close(handle));
}

void PrepareProcess() {
  // No dialog for a crash or a missing disk; crashes themselves are reported by HandleCrashes.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void ExecutablePath(const char*, char* buffer, std::size_t size) {
  wchar_t wide[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, wide, static_cast<DWORD>(std::size(wide)));
  wide[n < std::size(wide) ? n : std::size(wide) - 1] = L'\0';
  Narrow(wide, buffer, size);
}

bool CommandLine(int& argc, char**& argv) {
  // The narrow arguments of the C run-time are in the ANSI code page; these are UTF-8, from the
  // wide ones the same C run-time splits by the same rules. (The shell's splitter would load
  // shell32.dll and what it needs: under wine that doubles the time a small file's run takes.)
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startup{};
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr) return true;
  // One block for the pointers and the texts, kept for the whole run outside the traced heap.
  std::size_t size = (static_cast<std::size_t>(count) + 1) * sizeof(char*);
  for (int i = 0; i < count; ++i)
    size += static_cast<std::size_t>(
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr));
  auto** narrow = static_cast<char**>(Allocator().allocate(size));
  if (narrow == nullptr) return false;
  char* text = reinterpret_cast<char*>(narrow + count + 1);
  char* end = reinterpret_cast<char*>(narrow) + size;
  for (int i = 0; i < count; ++i) {
    narrow[i] = text;
    text += WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text, static_cast<int>(end - text),
                                nullptr, nullptr);
  }
  narrow[count] = nullptr;
  argc = count;
  argv = narrow;
  return true;
}

bool EnvironmentVariable(const char* name, char* buffer, std::size_t size) {
  // Fixed buffers: values reach the system's limit of 32767 code units.
  wchar_t wide_name[256];
  static wchar_t value[32768];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide_name,
                          static_cast<int>(std::size(wide_name))) <= 0)
    return false;
  SetLastError(ERROR_SUCCESS);  // an empty value also returns 0
  DWORD n = GetEnvironmentVariableW(wide_name, value, static_cast<DWORD>(std::size(value)));
  if ((n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) || n >= std::size(value)) return false;
  value[n] = L'\0';
  // 0 also when the value does not fit.
  return WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, static_cast<int>(size), nullptr,
                             nullptr) > 0;
}

bool windows::InLoadedModule(const void* address) {
  HMODULE module;
  return address != nullptr && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCWSTR>(address), &module);
}

// The system's unwinder, stopping where a frame's address lies in no loaded module (wine leaves
// junk after the outermost frame).
int CaptureStack(void** addresses, int capacity) {
  int depth = RtlCaptureStackBackTrace(1, static_cast<DWORD>(capacity), addresses, nullptr);
  for (int i = 0; i < depth; ++i)
    if (!windows::InLoadedModule(addresses[i])) return i;
  return depth;
}

// i386 code keeps the classic chain, which is all the system's unwinder goes by there. x86-64 code
// may set its frame register at an offset into the frame that only its unwind data records, where
// many registers are saved: the word there is a local, not the caller's frame register.
bool FramePointersFormChain() {
  return sizeof(void*) == 4;
}

void StackBounds(std::uintptr_t& low, std::uintptr_t& high) {
  // The thread information block, read from the segment register directly (the header's
  // accessor trips the compiler's bounds warning on i386).
  NT_TIB* tib;
  if constexpr (sizeof(void*) == 8)
    asm("movq %%gs:0x30, %0" : "=r"(tib));
  else
    asm("movl %%fs:0x18, %0" : "=r"(tib));
  low = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
  high = reinterpret_cast<std::uintptr_t>(tib->StackBase);
}

// Large pages need a privilege that programs do not have; the default pages serve.
void AdviseHugePages(void*, std::size_t) {}

}  // namespace platform::os
