// The one interface between the platform layer and the operating system. Everything that differs
// between POSIX and Windows sits behind these declarations, in one file per concern on each system
// (<concern>_posix.cpp, <concern>_windows.cpp: README.md lists them).
//
// Functions that can fail return an input/output code (0 for success), already translated from the
// system's own error number, so callers above this layer never see errno or GetLastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::os {

// A file descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// The standard handles. One the process was started without is still a handle, but every read or
// write of it fails with the invalid-handle code (6), and no file opened later takes its place.
Handle StandardInput();
Handle StandardOutput();
Handle StandardError();
bool IsStandardHandle(Handle handle);

// The input/output code for a system error number (errno, or GetLastError() on Windows). An errno
// becomes the code the Windows build gives for the same fault (error_codes_posix.cpp has the
// table).
int IoCodeFromSystemError(int system_error);
// The input/output code for a Windows error number: the one rule of both systems.
int IoCodeFromWindowsError(int windows_error);
// The system's own message (UTF-8, without a final full stop or line end) for the last system
// error that became an input/output code, which is then forgotten: what a command-line tool says
// of a file it could not read. Empty when there was none since the last call.
std::string TakeSystemErrorMessage();

// True only when `name` names an existing file, not a directory; the name as it stands, without
// the platform's rules for empty and wildcard names (textfile.h). Names are UTF-8; a backslash
// separates directories on every system.
bool RegularFileExists(std::string_view name);
// Removes the file; false when it could not. A read-only file stays, as on Windows: on POSIX one
// that this user may not write.
bool RemoveFile(std::string_view name);

// Opens an existing file for reading only; other processes may read it but not write or delete it.
// The open never waits (a FIFO without a writer opens at once and reads as empty); reads of it
// wait as for any file.
// On Windows it keeps at most 255 UTF-16 code units of the name, as a text file does, or 254
// where the 255th would be the first half of a surrogate pair.
int OpenForReading(std::string_view name, Handle& handle);
// As OpenForReading, but the open of a FIFO waits for its writer, as a command-line tool that reads
// a FIFO given by name does: what it reads then is what the writer writes, not an empty file.
int OpenForReadingWaiting(std::string_view name, Handle& handle);
// Opens a file for appending, creating it when it does not exist. It keeps the part of the name
// that OpenForReading keeps on Windows, on every system (on POSIX the units are counted on the
// UTF-8 form: a four-byte sequence is two, any other sequence or stray byte one). The open never
// waits: a FIFO (POSIX) or named pipe (Windows) opens only when it has a reader, and any other kind
// of file than a regular one (a device, a socket, a directory) is refused (5). On POSIX a final
// symbolic link is not followed: the open fails instead.
int OpenForAppending(std::string_view name, Handle& handle);
// Reads up to `size` bytes; `got` is 0 at the end of the input. A broken pipe is the end. A
// handle in non-blocking mode is waited on until input is ready.
int Read(Handle handle, void* buffer, std::size_t size, std::size_t& got);
// Writes all `size` bytes, retrying interrupted and partial writes; a handle in non-blocking mode
// is waited on until it takes more.
int WriteAll(Handle handle, const void* data, std::size_t size);
// Moves the read position `offset` bytes back or forth; fails on pipes and consoles.
int SeekRelative(Handle handle, std::int64_t offset);
// How the bytes of an input can be looked at before they are taken.
enum class LookAhead {
  kPeekPipe,     // Peek sees them in place: a pipe
  kPeekSocket,   // the same for a stream socket (POSIX)
  kPeekMessage,  // Peek sees the first message of a datagram or packet socket (POSIX) in place;
                 // a read takes a message whole, whatever its size asks for
  kSeekBack,     // what is read can be given back with SeekRelative: a regular file
  kNone,         // what is read is taken for good: a terminal or console, a device
};
LookAhead LookAheadOf(Handle handle);
// For an input of a kPeek kind: copies up to `size` of the bytes at its front into `buffer`
// without taking them, waiting until there is one; `got` is 0 at the end of the input.
int Peek(Handle handle, LookAhead look_ahead, void* buffer, std::size_t size, std::size_t& got);
// The size of a regular file, or -1 for pipes, consoles and devices.
std::int64_t FileSize(Handle handle);
int Close(Handle handle);

// Prepares the process at start-up: no signal or dialog may end it behind the platform's back
// (a broken pipe becomes a write error; a crash dialog is never shown), and a standard
// descriptor the process was started without is held on POSIX (see StandardInput).
void PrepareProcess();

// What the processor refused when the program's code crashed.
enum class CrashKind {
  kDivisionByZero,   // an integer or floating-point division by zero
  kAccessViolation,  // an access to memory the process may not touch, a bus error, or a stack
                     // overflow (an access to the stack's guard page)
  kOther,            // an illegal or privileged instruction, or any other hardware exception
};

// A crash as the system reported it.
struct Crash {
  CrashKind kind;
  void* address;       // the faulting instruction
  const void* frame;   // the frame-pointer register at the fault
  const void* system;  // the system's record of the registers (ucontext_t, CONTEXT)
};

// Hands every crash of the program's code to `handler`, which must end the process (EndProcess)
// and runs where the faulting code left it: it may not allocate or use the C library's streams.
// A stack overflow reaches it too, on stack of its own (POSIX) or on what the system keeps in
// reserve (Windows).
void HandleCrashes(void (*handler)(const Crash& crash));
// The call trace of a crash with the system's unwinder: the faulting instruction, then the
// return addresses of its callers, innermost first. Safe inside the crash handler.
int CaptureCrashStack(const Crash& crash, void** addresses, int capacity);
// Ends the process at once with `status`: no exit handlers, no library shut-down.
[[noreturn]] void EndProcess(int status);
// Replaces the C run-time's arguments by UTF-8 ones where the system's differ (Windows); false,
// with the arguments left as they are, when there is no memory for them.
bool CommandLine(int& argc, char**& argv);
// The full path of the running executable as UTF-8, NUL-terminated, cut to fit `size`, with its
// links resolved (on Linux: the absolute name it was started by, resolved, or /proc/self/exe).
// Where neither tells it (Linux without /proc, started by a relative name), the path the program
// was started with (`argv0`), made absolute against the starting directory, or found on PATH when
// it has no slash.
void ExecutablePath(const char* argv0, char* buffer, std::size_t size);
// The value of the environment variable `name` (UTF-8) as UTF-8, NUL-terminated in `buffer`;
// false when it is not set or does not fit. Allocates nothing, so the heap tracer can read its
// settings before it counts anything. Windows matches names without regard to case.
bool EnvironmentVariable(const char* name, char* buffer, std::size_t size);

// Captures the return addresses of the calling thread's stack with the system's unwinder,
// innermost first, starting at the caller's return address. Works through code without frame
// pointers, at a cost of a microsecond or so.
int CaptureStack(void** addresses, int capacity);
// True where every routine built with frame pointers points its frame register at the saved
// frame register of its caller, so that the chain of them is a call trace without the system's
// unwinder.
bool FramePointersFormChain();
// The calling thread's stack: [low, high); an empty range when it could not be learned. Allocates
// nothing.
void StackBounds(std::uintptr_t& low, std::uintptr_t& high);
// Asks for huge pages behind a large block that has not been touched yet; a hint only.
void AdviseHugePages(void* block, std::size_t size);

// The processor's vector units that the text scans use, each only where the system saves its
// registers too; none on other processors.
struct VectorUnits {
  bool sse2 = false;
  bool avx2 = false;
  bool avx512 = false;  // AVX-512 F and BW
  // AVX-512 with its byte permutes (VBMI) and quadword products (DQ), BMI2's bit deposit and
  // POPCNT.
  bool avx512_vbmi = false;
  bool avx512_vbmi2 = false;  // the same with VBMI2's byte compress and expand
};
// Read from what the system learned of the processor when it started the process, where it keeps
// that (POSIX: the C library's record): the processor's own query costs a virtual machine a trip
// to its host for each question, and a small run would pay for it again.
VectorUnits ProcessorVectorUnits();

}  // namespace platform::os
