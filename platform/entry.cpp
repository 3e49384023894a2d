// The process entry around the program's main routine. The program is linked with --wrap=main,
// so the C run-time calls __wrap_main, which starts the platform, calls the program's own main
// as __real_main, and hands an error that escapes it to the last-chance report.
#include <new>

#include "calltrace.h"
#include "cmdline.h"
#include "errors.h"
#include "heaptrace.h"
#include "lastchance.h"
#include "lineinfo.h"
#include "os.h"
#include "startup.h"

extern "C" int __real_main(int argc, char** argv);
extern "C" int __wrap_main(int argc, char** argv);

int __wrap_main(int argc, char** argv) {
  using namespace platform;
  os::PrepareProcess();
  ReportCrashesAsRunErrors();
  SetCommandLine(argc, argv);
  if (kTracesNameRoutines) StartLineInfo(reinterpret_cast<const void*>(&__real_main));
  StartHeapTracer();
  if (kTracesStopAtMain) SetOutermostTracedFrame(__builtin_frame_address(0));
  try {
    ShutDown(__real_main(argc, argv));
  } catch (const Exception& error) {
    // Shutting down from inside the handler keeps the error object alive: it is never released,
    // so the heap report lists it.
    ReportEscapedError(error);
    ShutDown(217);
  } catch (const std::bad_alloc&) {
    // Memory ran out so far that not even the platform's error could be made.
    ReportEscapedError("EOutOfMemory", "Out of memory", nullptr, 0);
    ShutDown(217);
  } catch (const std::exception& error) {
    ReportEscapedError("Exception", error.what(), nullptr, 0);
    ShutDown(217);
  }
}
