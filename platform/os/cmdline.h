// The process's command line, recorded at start-up: the heap tracer's first line, the error
// hook's option and the line-information service read it.
#pragma once

namespace platform::os {

// The command line: argument 0 is the full path of the running executable.
int ArgumentCount();
const char* Argument(int index);
// Records the command line; `argv[0]` is replaced by the executable's full path. False when memory
// ran out for the system's own form of the arguments (Windows); the C run-time's are kept then.
bool SetCommandLine(int argc, char** argv);

}  // namespace platform::os
