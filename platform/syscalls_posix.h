// The POSIX system calls behind the file and console services, reached through one table so that
// tests can make any of them fail with a chosen error. Each entry keeps the system call's own
// contract (a result of -1 with errno set on failure).
#pragma once

#include <sys/types.h>

namespace platform::os {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*close)(int fd);
  int (*unlink)(const char* path);
};

// The table in use; its defaults are the system's own calls.
SystemCalls& Calls();

}  // namespace platform::os
