// The system calls of the platform, reached through one table so that tests can make any of them
// fail with a chosen error: every call that opens, reads, writes, looks at, waits on or closes a
// file, a stream or a name goes through it. Each entry makes one request of the system and
// returns 0 or the system's own error number (errno, or GetLastError() on Windows). Retrying
// (interrupted calls, handles not ready yet), the end of a pipe and the input/output codes are the
// business of the layer above (posix.h's Retried, files_*.cpp, look_ahead_*.cpp,
// error_codes_*.cpp), each in one place there.
//
// Some entries exist on one system only; on the other their default fails (ENOSYS,
// ERROR_CALL_NOT_IMPLEMENTED) and nothing calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/os/os.h"

namespace platform::os {

enum class OpenMode {
  kRead,  // an existing file, for reading; others may read it too, but not write or delete it;
          // the open never waits (a FIFO without a writer opens at once)
  kReadWaiting,  // as kRead, but the open of a FIFO waits for its writer (POSIX)
  kAppend,  // for writing at the end, created when missing; on POSIX never through a final link,
            // and never waiting (a FIFO without a reader fails at once)
  kPlaceholder,  // POSIX: the null device, or else the root directory, held at a standard number
};

// What a name or a handle refers to, as far as the platform tells kinds apart.
enum class FileKind {
  kRegular,
  kDirectory,
  kPipe,             // a pipe or FIFO (POSIX); an anonymous or Unix pipe (Windows)
  kNamedPipe,        // Windows: a named pipe with its server at the other end
  kStreamSocket,     // POSIX
  kMessageSocket,    // POSIX: a datagram or sequenced-packet socket, whose reads take messages
  kCharacterDevice,  // a terminal, console or other device
  kOther,
};

struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::int64_t size = -1;  // of a regular file
};

// What a readiness wait waits for.
enum class Readiness { kInput, kOutput };

struct SystemCalls {
  // `name` is in the system's form (directory separators translated).
  int (*open)(std::string_view name, OpenMode mode, Handle& handle);
  int (*read)(Handle handle, void* buffer, std::size_t size, std::size_t& got);
  int (*write)(Handle handle, const void* data, std::size_t size, std::size_t& written);
  // The handle is given up even when it fails, as the systems' own close does.
  int (*close)(Handle handle);
  // Deletes a file; a file this user may not write stays, on POSIX as Windows keeps a read-only
  // one (faccessat, then unlink; DeleteFileW).
  int (*remove)(std::string_view name);
  // What a name refers to, following links (stat, GetFileAttributesW).
  int (*name_status)(std::string_view name, FileStatus& status);
  // What a handle refers to (fstat with a socket's type; GetFileType with a file's size or a named
  // pipe's server).
  int (*handle_status)(Handle handle, FileStatus& status);
  // Moves the read position of a file `offset` bytes back or forth (lseek, SetFilePointerEx).
  int (*seek)(Handle handle, std::int64_t offset);
  // Copies up to `size` of the bytes at the front of a pipe or stream socket into `buffer` without
  // taking them; `got` is 0 when there are none yet, or (a socket) at its end (Windows:
  // PeekNamedPipe; POSIX: recv with MSG_PEEK, which waits like a read).
  int (*peek)(Handle handle, void* buffer, std::size_t size, std::size_t& got);
  // POSIX: copies up to `size` bytes at the front of pipe `from` into pipe `into` without taking
  // them (tee); `copied` is 0 at the end of the input. `wait` false: fails with EAGAIN instead of
  // waiting for bytes or room.
  int (*tee)(Handle from, Handle into, std::size_t size, bool wait, std::size_t& copied);
  // POSIX: a new pipe, closed on exec.
  int (*make_pipe)(Handle& read_end, Handle& write_end);
  // POSIX: waits until the handle is ready (poll).
  int (*wait)(Handle handle, Readiness readiness);
  // POSIX: takes the handle out of non-blocking mode (fcntl).
  int (*set_blocking)(Handle handle);
  // POSIX: puts `handle` at the number of `target`, closed on exec (dup3).
  int (*move_handle)(Handle handle, Handle target);
  // POSIX: the target of a symbolic link, not NUL-terminated (readlink).
  int (*read_link)(std::string_view name, char* buffer, std::size_t size, std::size_t& got);
};

// The table in use; its defaults call the system.
SystemCalls& Calls();

}  // namespace platform::os
