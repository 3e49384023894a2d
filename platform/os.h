// The one interface between the platform layer and the operating system. Everything that differs
// between POSIX and Windows sits behind these declarations, in os_posix.cpp and os_windows.cpp.
//
// Functions that can fail return an input/output code (0 for success), already translated from the
// system's own error number, so callers above this layer never see errno or GetLastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::os {

// A file descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

Handle StandardInput();
Handle StandardOutput();
Handle StandardError();
bool IsStandardHandle(Handle handle);

// The input/output code for a system error number (errno, or GetLastError() on Windows).
int IoCodeFromSystemError(int system_error);

// True only when `name` names an existing file, not a directory. Names are UTF-8; a backslash
// separates directories on every system.
bool FileExists(std::string_view name);
// Removes the file; false when it could not.
bool DeleteFile(std::string_view name);

// Opens an existing file for reading only; other processes may read it but not write or delete it.
int OpenForReading(std::string_view name, Handle& handle);
// Opens a file for appending, creating it when it does not exist.
int OpenForAppending(std::string_view name, Handle& handle);
// Reads up to `size` bytes; `got` is 0 at the end of the input. A broken pipe is the end.
int Read(Handle handle, void* buffer, std::size_t size, std::size_t& got);
// Writes all `size` bytes, retrying interrupted and partial writes.
int Write(Handle handle, const void* data, std::size_t size);
// Moves the read position `offset` bytes back or forth; fails on pipes and consoles.
int SeekRelative(Handle handle, std::int64_t offset);
// The size of a regular file, or -1 for pipes, consoles and devices.
std::int64_t FileSize(Handle handle);
int Close(Handle handle);

// Prepares the process at start-up: no signal or dialog may end it behind the platform's back
// (a broken pipe becomes a write error; a crash dialog is never shown).
void PrepareProcess();
// Replaces the C run-time's arguments by UTF-8 ones where the system's differ (Windows).
void CommandLine(int& argc, char**& argv);
// The full path of the running executable as UTF-8, NUL-terminated, cut to fit `size`.
void ExecutablePath(char* buffer, std::size_t size);
// The value of the environment variable `name` (UTF-8) as UTF-8, NUL-terminated in `buffer`;
// false when it is not set or does not fit. Allocates nothing, so the heap tracer can read its
// settings before it counts anything. Windows matches names without regard to case.
bool EnvironmentVariable(const char* name, char* buffer, std::size_t size);

// Captures the return addresses of the calling thread's stack with the system's unwinder,
// innermost first, starting at the caller's return address. Works through code without frame
// pointers, at a cost of a microsecond or so.
int CaptureStack(void** addresses, int capacity);
// The calling thread's stack: [low, high).
void StackBounds(std::uintptr_t& low, std::uintptr_t& high);
// Asks for huge pages behind a large block that has not been touched yet; a hint only.
void AdviseHugePages(void* block, std::size_t size);

}  // namespace platform::os
