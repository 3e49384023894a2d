// vantrel-check: tells for each file whether vantrel would say "OK" for it, and when not, the
// first place where the UTF-8 routine changes the loaded text, and why. It runs the program's
// own loader rules and the routine's scans, in bounded memory, and has no side effects: it is
// linked without the platform's start-up, so no heap report is written and nothing waits.
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "platform/errors/errors.h"
#include "platform/os/os.h"
#include "src/check/file_check.h"
#include "src/check/report.h"

namespace {

namespace os = platform::os;

constexpr std::string_view kProgram = "vantrel-check";
constexpr std::string_view kStandardInputLabel = "(standard input)";
constexpr std::string_view kUsage =
    "Usage: vantrel-check [-q | -l [-i] | -v | --result] [FILE]...\n";
constexpr std::string_view kHelp =
    "Usage: vantrel-check [OPTION]... [FILE]...\n"
    "Tells for each FILE whether vantrel would say OK for it and, when not, the first place\n"
    "where its UTF-8 routine changes the text, and why. With no FILE, or when FILE is -, it\n"
    "reads standard input.\n"
    "\n"
    "  -q, --quiet    print nothing: the exit status tells\n"
    "  -l, --list     print only the names of the files that are NotOK\n"
    "  -i, --invert   print only the names of the files that are OK (implies -l)\n"
    "  -v, --verbose  after each file's line: the places of each kind in the whole text,\n"
    "                 where the NUL cut falls, the size of the routine's result, and the\n"
    "                 bytes around the first place\n"
    "      --result   write the routine's result for the one FILE to standard output\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and the commit it was built from, and exit\n"
    "\n"
    "Where options combine, -q wins over --result, --result over -l, and -l over -v.\n"
    "\n"
    "Exit status: 0 when every file is OK, 1 when any is NotOK, 2 when any could not be\n"
    "read, standard output took nothing, or an option is wrong (2 wins over 1).\n";

enum Status { kAllOk = 0, kSomeNotOk = 1, kTrouble = 2 };

struct Options {
  bool quiet = false, list = false, invert = false, verbose = false, result = false;
  bool help = false, version = false;
  std::vector<std::string_view> files;
};

// Standard error's lines are the last word: when even they cannot be written, nothing is left to
// tell, and the status says it.
void Put(os::Handle handle, std::string_view text) {
  os::WriteAll(handle, text.data(), text.size());
}

// Writes to standard output. The first failure ends the run with status 2, as command-line tools
// end: what was printed is cut short, so no status may say that all went well.
void Print(std::string_view text) {
  os::TakeSystemErrorMessage();  // what an earlier call left
  if (os::WriteAll(os::StandardOutput(), text.data(), text.size()) == 0) return;
  Put(os::StandardError(),
      std::string(kProgram) + ": write error: " + os::TakeSystemErrorMessage() + "\n");
  os::EndProcess(kTrouble);
}

[[noreturn]] void UsageError(std::string_view problem) {
  Put(os::StandardError(), std::string(kProgram) + ": " + std::string(problem) + "\n");
  Put(os::StandardError(), kUsage);
  os::EndProcess(kTrouble);
}

bool TakeLongOption(Options& options, std::string_view option) {
  if (option == "--quiet")
    options.quiet = true;
  else if (option == "--list")
    options.list = true;
  else if (option == "--invert")
    options.invert = true;
  else if (option == "--verbose")
    options.verbose = true;
  else if (option == "--result")
    options.result = true;
  else if (option == "--help")
    options.help = true;
  else if (option == "--version")
    options.version = true;
  else
    return false;
  return true;
}

bool TakeShortOption(Options& options, char option) {
  switch (option) {
    case 'q':
      options.quiet = true;
      break;
    case 'l':
      options.list = true;
      break;
    case 'i':
      options.invert = true;
      break;
    case 'v':
      options.verbose = true;
      break;
    case 'h':
      options.help = true;
      break;
    default:
      return false;
  }
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (options_end || argument == check::kStandardInputName || !argument.starts_with('-')) {
      options.files.push_back(argument);
    } else if (argument == "--") {
      options_end = true;
    } else if (argument.starts_with("--")) {
      if (!TakeLongOption(options, argument))
        UsageError("unknown option '" + std::string(argument) + "'");
    } else {
      for (char option : argument.substr(1))
        if (!TakeShortOption(options, option))
          UsageError("unknown option '-" + std::string(1, option) + "'");
    }
  }
  if (options.files.empty()) options.files.push_back(check::kStandardInputName);
  if (options.result && options.files.size() != 1) UsageError("--result takes one file");
  if (options.invert) options.list = true;
  return options;
}

// What the file's line says, by the options: -q wins over --result (which writes the routine's
// result instead of the line), --result over -l, and -l over -v, as the help says.
std::string OutputFor(const Options& options, std::string_view name,
                      const check::Findings& findings) {
  const bool ok = !findings.first;
  if (options.quiet || options.result) return "";
  if (options.list) return ok == options.invert ? std::string(name) + "\n" : std::string();
  std::string output = check::VerdictLine(name, findings) + "\n";
  if (options.verbose) output += check::VerboseLines(findings);
  return output;
}

// The message of a file that could not be read: the system's own where the system refused.
std::string ReadFailure(const platform::Exception& error) {
  std::string system = os::TakeSystemErrorMessage();
  if (dynamic_cast<const platform::EInOutError*>(&error) && !system.empty()) return system;
  return std::string(error.Message());
}

Status CheckOne(const Options& options, std::string_view argument) {
  const std::string_view name =
      argument == check::kStandardInputName ? kStandardInputLabel : argument;
  std::string failure;
  os::TakeSystemErrorMessage();  // what an earlier file left
  try {
    check::TextChecker checker(options.verbose && !options.list && !options.quiet);
    check::ResultWriter result([](std::string_view piece) { Print(piece); });
    const bool with_result = options.result && !options.quiet;
    check::ReadLoaded(argument, checker, with_result ? &result : nullptr);
    const check::Findings findings = checker.Finish();
    if (std::string output = OutputFor(options, name, findings); !output.empty()) Print(output);
    return findings.first ? kSomeNotOk : kAllOk;
  } catch (const platform::Exception& error) {
    failure = ReadFailure(error);
  } catch (const std::bad_alloc&) {
    failure = "Out of memory";
  }
  Put(os::StandardError(),
      std::string(kProgram) + ": " + std::string(name) + ": " + failure + "\n");
  return kTrouble;
}

}  // namespace

int main(int argc, char** argv) {
  os::PrepareProcess();
  os::CommandLine(argc, argv);
  const Options options = ParseOptions(argc, argv);
  if (options.help) {
    Print(kHelp);
    return kAllOk;
  }
  if (options.version) {
    Print(std::string(kProgram) + " " VANTREL_VERSION " (commit " + VANTREL_COMMIT ")\n");
    return kAllOk;
  }
  int status = kAllOk;
  for (std::string_view file : options.files) {
    Status file_status = CheckOne(options, file);
    if (file_status > status) status = file_status;
  }
  return status;
}
