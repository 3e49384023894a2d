// Test helper for Windows: runs a program with a Windows pipe at one of its ends (under wine the
// tests' own pipes are Unix pipes, which a Windows program sees otherwise).
//   pipe_ends input LEFT PROGRAM [ARG...]
//       the helper's standard input, read to its end, waits in a pipe on the program's standard
//       input; once the program has ended, what it left unread is written to the file LEFT
//   pipe_ends server NAME GOT PROGRAM [ARG...]
//       the helper serves the named pipe \\.\pipe\NAME and reads what the program writes into
//       it, into the file GOT (not created when the program never opens the pipe)
// The helper ends with the program's exit status; 100 and up are its own failures.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::string CommandLine(int argc, char** argv, int first) {
  std::string line;
  for (int i = first; i < argc; ++i)
    line.append(line.empty() ? "\"" : " \"").append(argv[i]) += '"';
  return line;
}

bool Start(std::string command, HANDLE input, PROCESS_INFORMATION& process) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // Wine, busy with many programs at once, now and then fails to start one: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process))
      return true;
    Sleep(100);
  }
  return false;
}

int StatusOf(PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 101;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}

std::string ReadToEnd(HANDLE handle) {
  std::string data;
  char buffer[4096];
  DWORD n;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

bool WriteFileNamed(const char* name, const std::string& data) {
  HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  bool written = file != INVALID_HANDLE_VALUE &&
                 WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return written && n == data.size();
}

int RunWithInputPipe(int argc, char** argv) {
  std::string input = ReadToEnd(GetStdHandle(STD_INPUT_HANDLE));
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE reader, writer;
  // Room for all of it: the helper writes before the program reads and keeps the reading end.
  if (!CreatePipe(&reader, &writer, &inherited, static_cast<DWORD>(input.size()) + 4096))
    return 102;
  SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);
  DWORD n;
  if (!input.empty() &&
      !WriteFile(writer, input.data(), static_cast<DWORD>(input.size()), &n, nullptr))
    return 103;
  CloseHandle(writer);
  PROCESS_INFORMATION process;
  if (!Start(CommandLine(argc, argv, 3), reader, process)) return 104;
  int status = StatusOf(process);
  return WriteFileNamed(argv[2], ReadToEnd(reader)) ? status : 105;
}

int RunWithPipeServer(int argc, char** argv) {
  std::string name = std::string("\\\\.\\pipe\\") + argv[2];
  HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 102;
  OVERLAPPED connection{};
  connection.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool connected = ConnectNamedPipe(pipe, &connection) || GetLastError() == ERROR_PIPE_CONNECTED;
  if (!connected && GetLastError() != ERROR_IO_PENDING) return 103;
  PROCESS_INFORMATION process;
  if (!Start(CommandLine(argc, argv, 4), GetStdHandle(STD_INPUT_HANDLE), process)) return 104;
  // The program may end without ever opening the pipe.
  HANDLE waits[] = {connection.hEvent, process.hProcess};
  if (!connected) connected = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0;
  std::string got;
  for (char buffer[4096]; connected;) {
    OVERLAPPED read{};
    read.hEvent = connection.hEvent;
    ResetEvent(read.hEvent);
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &n, &read) &&
        (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &read, &n, TRUE)))
      break;  // the program closed its end
    got.append(buffer, n);
  }
  int status = StatusOf(process);
  return !connected || WriteFileNamed(argv[3], got) ? status : 105;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "input") == 0) return RunWithInputPipe(argc, argv);
  if (argc >= 5 && std::strcmp(argv[1], "server") == 0) return RunWithPipeServer(argc, argv);
  return 100;
}
