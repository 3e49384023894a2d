// The process entry around the program's main routine. The program is linked with --wrap=main,
// so the C run-time calls __wrap_main, which starts the platform, calls the program's own main
// as __real_main, and hands an error that escapes either to the last-chance report.
#include <cstdlib>
#include <exception>
#include <new>

#include "platform/errors/calltrace.h"
#include "platform/errors/errors.h"
#include "platform/heaptrace/heaptrace.h"
#include "platform/lineinfo/lineinfo.h"
#include "platform/os/cmdline.h"
#include "platform/os/os.h"
#include "platform/run/lastchance.h"
#include "platform/run/runerror.h"
#include "platform/run/shutdown.h"

extern "C" int __real_main(int argc, char** argv);
extern "C" int __wrap_main(int argc, char** argv);

namespace {

std::terminate_handler language_terminate = nullptr;

// The language run-time ends the run through std::terminate, with no error in flight, when it finds
// no memory for an error it is to raise: that error is memory that ran out, reported without its
// record. Every other way here is a defect, and ends as the run-time's own handler ends it.
[[noreturn]] void OnTerminate() {
  using namespace platform;
  static bool reporting = false;
  if (reporting) ShutDown(217);  // the report itself came here: it goes no further
  if (std::current_exception() == nullptr) {
    reporting = true;
    ReportMemoryGone();
    ShutDown(217);
  }
  language_terminate();
  std::abort();
}

// The start-up steps that may need memory, inside the last-chance handling: memory that runs out
// here is reported like memory that runs out in the program.
void StartServices(int argc, char** argv) {
  using namespace platform;
  PrepareOutOfMemoryError();
  if (!os::SetCommandLine(argc, argv)) RaiseOutOfMemory();
  if (kTracesNameRoutines) StartLineInfo(reinterpret_cast<const void*>(&__real_main));
  StartHeapTracer();
}

}  // namespace

int __wrap_main(int argc, char** argv) {
  using namespace platform;
  os::PrepareProcess();
  ReportHeapDamageAsRunErrors();
  ReportCrashesAsRunErrors();
  language_terminate = std::set_terminate(OnTerminate);
  if (kTracesStopAtMain) SetOutermostTracedFrame(__builtin_frame_address(0));
  try {
    StartServices(argc, argv);
    ShutDown(__real_main(argc, argv));
  } catch (const Exception& error) {
    // Shutting down from inside the handler keeps the error object alive: it is never released,
    // so the heap report lists it.
    ReportEscapedError(error);
    ShutDown(217);
  } catch (const std::bad_alloc&) {
    // Not the platform's own error: memory ran out in code that does not use the heap tracer.
    ReportEscapedError("EOutOfMemory", "Out of memory", nullptr, 0);
    ShutDown(217);
  } catch (const std::exception& error) {
    ReportEscapedError("Exception", error.what(), nullptr, 0);
    ShutDown(217);
  }
}
