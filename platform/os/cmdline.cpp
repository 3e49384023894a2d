// The command line.
#include "platform/os/cmdline.h"

#include "platform/os/os.h"

namespace platform::os {
namespace {

// Holds the command line that SetCommandLine records and the two accessors hand out. The argument
// array is kept by pointer, so it must outlive its readers.
char executable_path[4096];
int argument_count = 0;
char** arguments = nullptr;

}  // namespace

int ArgumentCount() {
  return argument_count;
}
const char* Argument(int index) {
  return index == 0 ? executable_path : arguments[index];
}

bool SetCommandLine(int argc, char** argv) {
  // Comes first, as it may replace both argc and argv.
  bool converted = CommandLine(argc, argv);
  ExecutablePath(argc > 0 ? argv[0] : "", executable_path, sizeof executable_path);
  argument_count = argc;
  arguments = argv;
  return converted;
}

}  // namespace platform::os
