#!/usr/bin/env python3
"""Black-box tests: run the built program in a fresh directory with a chosen input file, standard
input and arguments, and check standard output byte for byte, standard error, the exit status and
the heap report file.

  run_blackbox.py --program PATH [--launcher "CMD ..."] [--address-digits 16]
                  [--crash-program PATH] [unittest options, e.g. a group: Verdicts]
  run_blackbox.py --list-groups             the groups (test classes), one a line
  run_blackbox.py --check-groups NAME ...   fails when a group is not among the names

The launcher (for example a wine wrapper) is put in front of the program. The cases live in one
module per behaviour (BEHAVIOURS below), over the shared fixture of fixture.py. Each test class is
a group that CTest runs as an entry of its own, in parallel with the others; a class whose cases
write gigabytes sets LARGE, so that such groups run one at a time."""
import sys

# The groups run side by side from the source tree: no byte-code caches written there.
sys.dont_write_bytecode = True

import argparse
import os
import pwd
import shlex
import shutil
import types
import unittest

from fixture import CONFIG, WineUser
import report_file
import standard_streams
import verdicts
import loader
import escaped_errors
import platform_options
import crashes
import faults
import large_inputs
import shipped
import readme_samples
import checker

# The modules of the cases, one per behaviour; each test class of theirs is a group.
BEHAVIOURS = [report_file, standard_streams, verdicts, loader, escaped_errors, platform_options,
              crashes, faults, large_inputs, shipped, readme_samples, checker]


def groups():
    """The groups of cases: every test class of the behaviour modules, in their order."""
    return [value for module in BEHAVIOURS for value in vars(module).values()
            if isinstance(value, type) and issubclass(value, unittest.TestCase)
            and value.__module__ == module.__name__]


def list_groups():
    for group in groups():
        print(group.__name__ + (" large" if getattr(group, "LARGE", False) else ""))


def check_groups(registered):
    """A group that no CTest entry runs would never run: the build must register it."""
    missing = [group.__name__ for group in groups() if group.__name__ not in registered]
    if missing:
        print("groups that no test entry runs (configure the build again): " + " ".join(missing))
        return 1
    print(f"all {len(groups())} groups have a test entry")
    return 0


def run_cases(rest):
    """Runs the cases named in `rest` (all when none); status 77 when every case was skipped,
    which CTest shows as a skipped entry."""
    cases = types.ModuleType("cases")  # every group by its name, as the command line names them
    vars(cases).update({group.__name__: group for group in groups()})
    result = unittest.main(module=cases, argv=[sys.argv[0], *rest], verbosity=2,
                           exit=False).result
    if not result.wasSuccessful():
        return 1
    return 77 if result.testsRun and len(result.skipped) == result.testsRun else 0


def stop_wine_user():
    """Stops the wine user's server, where a run as root may have started one."""
    if os.geteuid() != 0 or shutil.which("wineserver") is None:
        return
    try:
        pwd.getpwnam(WineUser.NAME)
    except KeyError:
        return
    WineUser().stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list-groups", action="store_true", help="print the groups and stop")
    parser.add_argument("--check-groups", nargs="*", metavar="GROUP",
                        help="fail unless every group is among these")
    parser.add_argument("--stop-wine-user", action="store_true",
                        help="stop the wine user's server and prefix, and nothing else")
    parser.add_argument("--keep-wine-user", action="store_true",
                        help="leave the wine user's server running (--stop-wine-user stops it)")
    parser.add_argument("--program")
    parser.add_argument("--checker", help="vantrel-check, for its cases")
    parser.add_argument("--launcher", default="")
    parser.add_argument("--address-digits", type=int, default=16)
    parser.add_argument("--hold-file")
    parser.add_argument("--pipe-ends")
    parser.add_argument("--large-inputs", action="store_true")
    parser.add_argument("--addr2line", help="the toolchain's addr2line, to resolve call traces")
    parser.add_argument("--crash-program")
    parser.add_argument("--fault-program")
    parser.add_argument("--failing-malloc", help="Linux: the C allocator with a fault, preloaded")
    parser.add_argument("--full-sweep", action="store_true",
                        help="every failure point of the fault sweeps (also VANTREL_FULL_SWEEP=1)")
    parser.add_argument("--large-input-dir", help="where the large inputs are written")
    parser.add_argument("--build-dir", help="the build tree, to install it and make its zips")
    parser.add_argument("--cmake", help="cmake, to install the build tree")
    parser.add_argument("--cpack", help="cpack, to make the build's zips")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "src", "vantrel.cpp"))
    options, rest = parser.parse_known_args()
    if options.list_groups:
        return list_groups()
    if options.check_groups is not None:
        return check_groups(options.check_groups)
    if options.stop_wine_user:
        stop_wine_user()
        return 0
    if options.program is None:
        parser.error("--program is required")
    WineUser.stop_at_exit = not options.keep_wine_user
    CONFIG.program = os.path.abspath(options.program)
    if options.checker:
        CONFIG.checker = os.path.abspath(options.checker)
    CONFIG.launcher = shlex.split(options.launcher)
    CONFIG.address_digits = options.address_digits
    CONFIG.hold_file = options.hold_file
    CONFIG.pipe_ends = options.pipe_ends
    CONFIG.source = options.source
    CONFIG.large_inputs = options.large_inputs
    CONFIG.addr2line = options.addr2line or None
    if options.crash_program:
        CONFIG.crash_program = os.path.abspath(options.crash_program)
    CONFIG.large_input_dir = options.large_input_dir
    if options.fault_program:
        CONFIG.fault_program = os.path.abspath(options.fault_program)
    if options.failing_malloc:
        CONFIG.failing_malloc = os.path.abspath(options.failing_malloc)
    CONFIG.build_dir = options.build_dir
    CONFIG.cmake = options.cmake
    CONFIG.cpack = options.cpack
    CONFIG.full_sweep = options.full_sweep or os.environ.get("VANTREL_FULL_SWEEP") == "1"
    return run_cases(rest)


if __name__ == "__main__":
    sys.exit(main())
