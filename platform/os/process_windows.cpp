// The Windows process: its preparation, its command line, its executable's path and its
// environment.
#include <windows.h>

#include <cstdlib>

#include "platform/os/allocator.h"
#include "platform/os/os.h"

// The C run-time's split of the command line into wide arguments (msvcrt.dll), which no public
// header declares; its last argument is the run-time's start-up record, of one int.
struct StartupInfo {
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                              int expand_wildcards, StartupInfo* startup);

namespace platform::os {

namespace {

// Writes the UTF-8 form of `wide` into `out` (NUL-terminated, cut to fit).
void Narrow(const wchar_t* wide, char* out, std::size_t size) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) out[0] = '\0';
  out[size - 1] = '\0';
}

}  // namespace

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

}  // namespace platform::os
