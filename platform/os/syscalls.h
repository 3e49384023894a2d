// The system calls behind files and the console, reached through one table so that tests can
// make any of them fail with a chosen error. Each entry does one call and returns 0 or the
// system's own error number (errno, or GetLastError() on Windows); retrying, the end of a pipe
// and the input/output codes are the business of the layer above (os_posix.cpp, os_windows.cpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/os/os.h"

namespace platform::os {

enum class OpenMode {
  kRead,    // an existing file, for reading; others may read it too, but not write or delete it
  kAppend,  // for writing at the end, created when missing; on POSIX never through a final link
};

struct SystemCalls {
  // `name` is in the system's form (directory separators translated).
  int (*open)(std::string_view name, OpenMode mode, Handle& handle);
  int (*read)(Handle handle, void* buffer, std::size_t size, std::size_t& got);
  int (*write)(Handle handle, const void* data, std::size_t size, std::size_t& written);
  int (*close)(Handle handle);
  int (*remove)(std::string_view name);
};

// The table in use; its defaults call the system.
SystemCalls& Calls();

}  // namespace platform::os
