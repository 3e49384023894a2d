// Test helper for Windows: holds a file open the way another program would, until its standard
// input ends.
//   hold_file write PATH   open for writing, sharing reading and writing
//   hold_file read PATH    open for reading, sharing reading only (no writing, no deleting)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bool write = std::strcmp(argv[1], "write") == 0;
  HANDLE file = CreateFileA(argv[2], write ? GENERIC_WRITE : GENERIC_READ,
                            write ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  char buffer[64];
  DWORD n;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  CloseHandle(file);
  return 0;
}
