#!/usr/bin/env python3
"""Black-box tests: run the built program in a fresh directory with a chosen input file, standard
input and arguments, and check standard output byte for byte, standard error, the exit status and
the heap report file.

  run_blackbox.py --program PATH [--launcher "CMD ..."] [--address-digits 16]
                  [--crash-program PATH] [unittest options, e.g. a group: Verdicts]
  run_blackbox.py --list-groups             the groups (test classes), one a line
  run_blackbox.py --check-groups NAME ...   fails when a group is not among the names

The launcher (for example a wine wrapper) is put in front of the program. Each test class is a
group that CTest runs as an entry of its own, in parallel with the others; a class whose cases
write gigabytes sets LARGE, so that such groups run one at a time."""

import argparse
import atexit
import hashlib
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

CONFIG = argparse.Namespace(program=None, launcher=[], address_digits=16, hold_file=None,
                            source=None, large_inputs=False, large_input_dir=None,
                            addr2line=None, crash_program=None, pipe_ends=None,
                            fault_program=None, failing_malloc=None, full_sweep=False)

PROMPT = b"Press any key to exit and check heaptrc.trc file for leaks.\r\n"
OK_RUN = b"\r\nOK\r\n" + PROMPT
NOT_OK_RUN = b"\r\nNotOK\r\n" + PROMPT
UNABLE_TO_OPEN = b'[heaptrc] Unable to open ".\\heaptrc.trc", writing output to stderr instead.\r\n'
UNABLE_TO_WRITE = b'[heaptrc] Unable to write ".\\heaptrc.trc", writing output to stderr instead.\r\n'


def is_windows_program():
    return CONFIG.program.endswith(".exe")


def program_environment(settings):
    """The test's environment without the platform's own options (which would change every
    run), plus `settings`."""
    environment = {name: value for name, value in os.environ.items()
                   if name.upper() != "HEAPTRC" and not name.lower().endswith("_debuglog")}
    environment.update(settings)
    return environment

class WineUser:
    """An unprivileged user with a wine prefix of its own. Wine run as root opens a read-only file
    for writing, and a prefix serves only the user who owns it; so the Windows builds' permission
    and sharing cases run as this user, created when missing. One prefix per build tree's prefix,
    so that separate trees never share a wine server."""

    NAME = "vantrel-wine"
    _instance = None
    stop_at_exit = True  # off where several groups share the server and one stops it after all

    def __init__(self):
        try:
            entry = pwd.getpwnam(self.NAME)
        except KeyError:
            # Another test run may be creating it at the same moment: look again on failure.
            subprocess.run(["useradd", "--system", "--create-home", "--shell", "/usr/sbin/nologin",
                            self.NAME], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            entry = pwd.getpwnam(self.NAME)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir
        if not os.path.isdir(self.home):
            os.makedirs(self.home)
            os.chown(self.home, self.uid, self.gid)
        key = hashlib.sha1(os.path.abspath(os.environ.get("WINEPREFIX", "wine")).encode())
        self.prefix = os.path.join(self.home, "wineprefix-" + key.hexdigest()[:12])

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = WineUser()
            if cls.stop_at_exit:
                atexit.register(cls._instance.stop)
        return cls._instance

    def command(self, command):
        """`command` run as this user, in its home and with its prefix."""
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups",
                "env", "-u", "XDG_RUNTIME_DIR", "-u", "TMPDIR", f"HOME={self.home}",
                f"USER={self.NAME}", f"LOGNAME={self.NAME}", f"WINEPREFIX={self.prefix}"] + command

    def stop(self):
        """Ends the wine server of the user's prefix and what runs under it."""
        subprocess.run(self.command(["wineserver", "-k"]), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def as_user(user, command):
    """`command` run as `user`: a user id, or the wine user."""
    if isinstance(user, WineUser):
        return user.command(command)
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command


class Run:
    def __init__(self, completed, directory):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.status = completed.returncode
        path = os.path.join(directory, "heaptrc.trc")
        self.report = None
        if os.path.isfile(path):
            with open(path, "rb") as f:
                self.report = f.read()


class ProgramTest(unittest.TestCase):
    SCRATCH = None  # where the test's directory is made; None: the system's temporary folder

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="vantrel-bb-", dir=self.SCRATCH)
        os.chmod(self.directory, 0o777)

    def tearDown(self):
        os.chmod(self.directory, 0o777)
        shutil.rmtree(self.directory, ignore_errors=True)

    def write(self, name, content):
        with open(os.path.join(self.directory, name), "wb") as f:
            f.write(content)
        return os.path.join(self.directory, name)

    def run_program(self, stdin=b"\n", args=(), stdout=subprocess.PIPE, user=None, wrapper=(),
                    env=None, preexec_fn=None, helper=()):
        """`helper`: a Windows program, with its arguments, that starts the program itself."""
        if helper:
            command = CONFIG.launcher + list(helper) + [windows_path(CONFIG.program), *args]
        else:
            command = list(wrapper) + CONFIG.launcher + [CONFIG.program, *args]
        if user is not None:
            command = as_user(user, command)
        environment = program_environment(env or {})
        if isinstance(stdin, bytes):
            completed = subprocess.run(command, input=stdin, stdout=stdout, env=environment,
                                       stderr=subprocess.PIPE, cwd=self.directory, timeout=120,
                                       preexec_fn=preexec_fn)
        else:
            completed = subprocess.run(command, stdin=stdin, stdout=stdout, env=environment,
                                       stderr=subprocess.PIPE, cwd=self.directory, timeout=120,
                                       preexec_fn=preexec_fn)
        return Run(completed, self.directory)

    def read(self, name):
        """The content of a file in the run's directory, or None when there is none."""
        path = os.path.join(self.directory, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def assert_report_on_standard_error(self, run, old_report):
        """A normal run whose report could not go to its file: the notice and the report are on
        standard error, and the file holds what it held before."""
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        # No command line without the file: the final report follows the notice.
        self.assertTrue(run.stderr.startswith(UNABLE_TO_OPEN + b"Heap dump by heaptrc unit\r\n"),
                        run.stderr)
        self.assertIn(b"\r\n0 unfreed memory blocks : 0\r\n", run.stderr)
        self.assertEqual(run.report, old_report)

    def assert_clean_report(self, report, first_line_args=b""):
        self.assertIsNotNone(report)
        first, rest = report.split(b"\r\n", 1)
        self.assertTrue(first.endswith(b"vantrel" + (b".exe" if is_windows_program() else b"")
                                       + b" " + first_line_args), first)
        self.assertTrue(rest.startswith(b"Heap dump by heaptrc unit\r\n"), report)
        self.assertIn(b"\r\n0 unfreed memory blocks : 0\r\n", report)
        self.assertNotIn(b"Should be : ", report)
        self.assertTrue(report.endswith(b"\r\n"))


class Verdicts(ProgramTest):
    def test_verdicts(self):
        cases = [
            ("one valid line", b"caf\xc3\xa9 \xe2\x82\xac\r\n", OK_RUN),
            ("empty file", b"", OK_RUN),
            ("two lines join with CR LF", b"a\r\nb", NOT_OK_RUN),
            ("invalid byte", b"a\xffb", NOT_OK_RUN),
            ("tab", b"a\tb", NOT_OK_RUN),
            ("text after byte 26 is ignored", b"abc\x1a\n\xff", OK_RUN),
            # The 21,800 control bytes after "x" end one byte before the routine's first piece
            # of text does, and the plain line after them is escaped a vector at a time past
            # that piece's end.
            ("line ends up to a piece's edge, then a plain line",
             b"x" + b"\r\n" * 10900 + b"a" * 64 + b"\r\n" * 50000 + b"b", NOT_OK_RUN),
        ]
        for why, content, expected in cases:
            with self.subTest(why):
                self.write("invaliduft8.txt", content)
                run = self.run_program()
                self.assertEqual(run.stdout, expected)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 0)
                self.assert_clean_report(run.report)


# What the closing wait leaves of its input, on every kind of input that can give back what it
# read beyond the line: input, what is left unread.
WAIT_CASES = [
    ("LF lines", b"one\ntwo\nthree\n", b"two\nthree\n"),
    ("CR LF lines", b"one\r\ntwo\r\n", b"two\r\n"),
    ("CR lines", b"one\rtwo\r", b"two\r"),
    ("a lone CR: the byte after it stays", b"x\ry\nz\n", b"y\nz\n"),
    ("a CR at the very end", b"abc\r", b""),
    ("byte 26 first: it stays", b"\x1ay\n", b"\x1ay\n"),
    ("byte 26 within the line ends it, and stays", b"ab\x1acd\n", b"\x1acd\n"),
    ("no line end: all of it is the line", b"typed", b""),
    ("a line longer than any block read", b"x" * 200_000 + b"\r\nrest\n", b"rest\n"),
    ("a CR at the edge of a block", b"x" * 65_535 + b"\r\nrest", b"rest"),
]


class ClosingWait(ProgramTest):
    def test_wait_ends_on_each_kind_of_input(self):
        self.write("invaliduft8.txt", b"abc")
        for why, stdin in [("empty input", b""), ("Ctrl-Z", b"\x1a"), ("CR alone", b"\r"),
                           ("CR LF", b"\r\n"), ("text then LF", b"typed\n")]:
            with self.subTest(why):
                run = self.run_program(stdin=stdin)
                self.assertEqual(run.stdout, OK_RUN)
                self.assertEqual(run.status, 0)

    def test_only_the_first_line_is_consumed(self):
        self.write("invaliduft8.txt", b"abc")
        for why, content, left in WAIT_CASES:
            with self.subTest(why):
                path = self.write("stdin.txt", content)
                with open(path, "rb") as stdin:
                    run = self.run_program(stdin=stdin)
                    self.assertEqual(run.stdout, OK_RUN)
                    offset = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
                self.assertEqual(content[offset:], left)


class ReportFile(ProgramTest):
    def test_old_report_is_replaced(self):
        self.write("invaliduft8.txt", b"abc")
        self.write("heaptrc.trc", b"report of an earlier run\r\n")
        run = self.run_program()
        self.assertNotIn(b"earlier run", run.report)
        self.assert_clean_report(run.report)

    def test_arguments_follow_the_program_path(self):
        self.write("invaliduft8.txt", b"abc")
        run = self.run_program(args=["first", "second arg"])
        self.assertEqual(run.stdout, OK_RUN)
        self.assert_clean_report(run.report, first_line_args=b"first second arg ")

    def test_directory_named_like_the_report_sends_it_to_standard_error(self):
        self.write("invaliduft8.txt", b"abc")
        os.mkdir(os.path.join(self.directory, "heaptrc.trc"))
        self.assert_report_on_standard_error(self.run_program(), None)  # the directory stays


def trace_line_pattern():
    return rb"  \$[0-9A-F]{%d}[^\r\n]*\r\n" % CONFIG.address_digits


def source_line(code):
    """The number of the program's source line that holds `code`."""
    with open(CONFIG.source, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            if code in text:
                return number
    raise AssertionError(f"no line holds {code!r}")


def expected_missing_file_trace():
    """The 32-bit builds name the program's routines: the raise, and the calls that led to it."""
    return [b"FAVLOADFROMFILE, line %d of vantrel.cpp" % source_line('throw Exception("File: '),
            b"TESTUTF8STRING, line %d of vantrel.cpp" % source_line('FavLoadFromFile("invaliduft8.txt"'),
            b"main, line %d of vantrel.cpp" % source_line("  TestUTF8String();")]


def named_part(trace_line):
    """What follows the address of a call-trace line, or b"" for a bare address."""
    return trace_line[3 + CONFIG.address_digits:].lstrip(b" ").rstrip(b"\r\n")


def parse_error_report(test, stdout, class_name, message, raised_in_program=True):
    """Checks the whole escaped-error report and returns its call-trace lines. An error raised in
    one of the program's routines has, in the 32-bit builds, the raising address and its two
    callers in its trace; one raised deeper down has more."""
    m = re.fullmatch(
        rb"\r\n"
        rb"[^\r\n]+\r\n"
        rb"  Sender=" + class_name + rb"\r\n"
        rb"  Exception=" + re.escape(message) + rb"\r\n"
        rb"  Stack trace:\r\n"
        rb"((?:" + trace_line_pattern() + rb")+)"
        rb"TApplication\.HandleException " + re.escape(message) + rb"\r\n"
        rb"  Stack trace:\r\n"
        rb"((?:" + trace_line_pattern() + rb")+)"
        rb"Exception at ([0-9A-F]{%d}): " % CONFIG.address_digits + class_name + rb":\n"
        + re.escape(message.rstrip(b".") + b".") + rb"\r\n",
        stdout)
    test.assertIsNotNone(m, stdout.decode("latin-1"))
    first, second, address = m.groups()
    test.assertEqual(first, second)
    lines = first.split(b"\r\n")[:-1]
    test.assertEqual(lines[0][3:3 + CONFIG.address_digits], address)
    if CONFIG.address_digits == 8 and raised_in_program:
        test.assertEqual(len(lines), 3, first)  # the raising address, TestUTF8String and main
    else:
        test.assertLessEqual(len(lines), 17, first)
    return lines


# What the missing-input run's traces hold, innermost first.
CALLS_TO_THE_LOADER = ["FavLoadFromFile", "TestUTF8String", "main"]


def trace_addresses(lines):
    return [int(line[3:3 + CONFIG.address_digits], 16) for line in lines]


def elf_entry_point(path):
    with open(path, "rb") as f:
        header = f.read(32)
    wide = header[4] == 2
    return int.from_bytes(header[24:32] if wide else header[24:28], "little")


def resolve_routines(executable, addresses, load_offset=0, first_is_return_address=True):
    """The routines that hold each address, innermost first, through the toolchain's addr2line
    ("??" outside the executable's code). With -i an address in inlined code gives the inlined
    routines and then the routine they were inlined into, so a call made from inlined code still
    names its routine. A return address may lie right after its routine's last call: the byte
    before it is what belongs to the call. An error's raising address is a return address too;
    a crash's first address is the faulting instruction itself."""
    if CONFIG.addr2line is None:
        raise unittest.SkipTest("no addr2line given")
    looked_up = [a - load_offset - (1 if i > 0 or first_is_return_address else 0)
                 for i, a in enumerate(addresses)]
    command = [CONFIG.addr2line, "-a", "-f", "-i", "-e", executable]
    command += ["0x%x" % address for address in looked_up]
    output = subprocess.run(command, stdout=subprocess.PIPE, check=True, timeout=60).stdout
    routines = []
    after_address = 0
    for line in output.decode("utf-8", "replace").splitlines():
        # Each "0x..." line is followed by pairs of lines: a routine, then its file and line.
        if line.startswith("0x"):
            after_address = 0
            continue
        if after_address % 2 == 0:
            routines.append(routine_name(line))
        after_address += 1
    return routines


def routine_name(symbol):
    """A routine's name as the source writes it, for a name at file scope: the length-prefixed
    name of a mangled C++ symbol (after the symbol's leading underscores), anything else as it
    is. addr2line's own demangling (-C) is not used: for i386 PE files it strips the symbol's
    underscore twice and then fails."""
    m = re.match(r"_*Z(\d+)", symbol)
    if m is None:
        return symbol
    return symbol[m.end():m.end() + int(m.group(1))]


def holds_in_order(items, wanted):
    it = iter(items)
    return all(any(item == w for item in it) for w in wanted)


class EscapedErrors(ProgramTest):
    MISSING = b'File: "invaliduft8.txt" does not exists!'

    def test_missing_input_file(self):
        run = self.run_program()
        trace = parse_error_report(self, run.stdout, b"Exception", self.MISSING)
        names = [named_part(line) for line in trace]
        if CONFIG.address_digits == 8:
            self.assertEqual(names, expected_missing_file_trace())
            # The error object was allocated on its way out of the loader: its block's trace
            # names the same routines.
            block = run.report.split(b"Call trace for block $")[1]
            named = [n for n in map(named_part, block.split(b"\r\n")[3:]) if n]
            self.assertEqual(named, expected_missing_file_trace(), block)
        else:
            self.assertEqual(set(names), {b""}, "64-bit builds print bare addresses")
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, 203)
        # The error object and its message are never released.
        self.assertRegex(run.report, rb"\r\n[1-9]\d* unfreed memory blocks : [1-9]")
        self.assertIn(b"Call trace for block $", run.report)
        self.assertIn(self.MISSING, run.report)
        if CONFIG.address_digits == 16:
            self.assertIn(b"\r\nShould be : ", run.report)

    def test_missing_input_file_traces_name_the_calls_that_led_there(self):
        """Every trace of the run, the error's and each unreleased block's, resolved with the
        toolchain's own symbol reader, holds the loader, the test routine and main, in that
        order."""
        if CONFIG.addr2line is None:
            self.skipTest("no addr2line given")
        run, load_offset = self.run_with_known_load_offset()
        traces = {"escaped error": trace_addresses(
            parse_error_report(self, run.stdout, b"Exception", self.MISSING))}
        blocks = run.report.split(b"Call trace for block $")[1:]
        self.assertGreaterEqual(len(blocks), 2, run.report)  # the error object and its message
        for block in blocks:
            traces["block $" + block.split(b" ", 1)[0].decode()] = trace_addresses(
                [line + b"\r\n" for line in block.split(b"\r\n")
                 if re.fullmatch(trace_line_pattern(), line + b"\r\n")])
        for name, addresses in traces.items():
            with self.subTest(name):
                routines = resolve_routines(CONFIG.program, addresses, load_offset)
                self.assertTrue(holds_in_order(routines, CALLS_TO_THE_LOADER),
                                f"{name}: {[hex(a) for a in addresses]} -> {routines}")

    def run_with_known_load_offset(self):
        """Runs the missing-input case and returns the run with the difference between where the
        executable was loaded and its link-time addresses, which addr2line reads."""
        if is_windows_program():
            # wine maps the executable at its preferred base, the addresses addr2line reads.
            return self.run_program(), 0
        # Linux: run without address-space randomisation, so that the addresses are the same
        # from run to run, and read where this run put the entry point from the dynamic loader's
        # listing of the auxiliary vector, ahead of the program's own output.
        run = self.run_program(wrapper=["setarch", "-R"], env={"LD_SHOW_AUXV": "1"})
        # setarch has a vector of its own: the program's is the last, the one of its path.
        entry, entry_of_program = None, None
        lines = run.stdout.split(b"\n")
        while lines and lines[0].startswith(b"AT_"):
            key, value = lines.pop(0).split(b":", 1)
            if key == b"AT_ENTRY":
                entry = int(value, 16)
            elif key == b"AT_EXECFN" and value.strip() == CONFIG.program.encode():
                entry_of_program = entry
        self.assertIsNotNone(entry_of_program, run.stdout[:2000])
        run.stdout = b"\n".join(lines)
        return run, entry_of_program - elf_entry_point(CONFIG.program)

    def test_directory_named_like_the_input_file(self):
        os.mkdir(os.path.join(self.directory, "invaliduft8.txt"))
        run = self.run_program()
        parse_error_report(self, run.stdout, b"Exception", self.MISSING)
        self.assertEqual(run.status, 203)

    def test_standard_output_that_cannot_be_written(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        self.write("invaliduft8.txt", b"abc")
        with open("/dev/full", "wb") as full:
            run = self.run_program(stdout=full)
        self.assertEqual(run.status, 203)
        self.assertIn(b"Disk Full", run.report)  # the message of the unreleased error object

    def test_unreadable_input_file_ends_as_file_not_open(self):
        """The failed open leaves the file bound but closed; the loader's handler closes it
        again, and that close's error replaces the open's "Access denied"."""
        self.write("invaliduft8.txt", b"abc")
        os.chmod(os.path.join(self.directory, "invaliduft8.txt"), 0)
        run = self.run_program(user=unprivileged_user())
        assert_file_not_open(self, run)


def assert_file_not_open(test, run):
    """The loader's failed open as it ends the run: the handler's close raises 103, and only that
    error is left unreleased (its record and its message), not the open's error."""
    parse_error_report(test, run.stdout, b"EInOutError", b"File not open")
    test.assertTrue(run.stdout.endswith(b"EInOutError:\nFile not open.\r\n"), run.stdout[-200:])
    test.assertIn(b"File not open", run.report)
    test.assertNotIn(b"Access denied", run.report)
    test.assertEqual(run.status, 203)


def runtime_report_pattern(class_name, message):
    """The run-time library's own report of an escaped error, the last text of such a run."""
    return (rb"Exception at ([0-9A-F]{%d}): " % CONFIG.address_digits + class_name + rb":\n"
            + re.escape(message.rstrip(b".") + b".") + rb"\r\n")


class PlatformOptions(ProgramTest):
    """The platform's own options, set from outside the program: the heap tracer's HEAPTRC words
    and the error hook's log file ("--debug-log=NAME" or the variable vantrel_debuglog)."""

    MISSING = EscapedErrors.MISSING
    NOTICE = b'[heaptrc] Unable to open "%s", writing output to stderr instead.\r\n'

    # Standard output of a run: the normal dialogue, the whole escaped-error report, or (the
    # hook's lines being in their log) the empty line and the run-time library's report alone.
    OK, ERROR_REPORT, HOOK_IN_LOG = "ok", "error report", "hook lines in hook.log"

    def check_stdout(self, run, expected):
        if expected == self.OK:
            self.assertEqual(run.stdout, OK_RUN)
        elif expected == self.ERROR_REPORT:
            parse_error_report(self, run.stdout, b"Exception", self.MISSING)
            self.assertIsNone(self.read("hook.log"))
        else:
            self.assertRegex(run.stdout, rb"\A\r\n" + runtime_report_pattern(b"Exception",
                                                                         self.MISSING) + rb"\Z")
            log = self.read("hook.log")
            self.assertIsNotNone(log, "no hook.log")
            self.assertTrue(log.startswith(b"earlier run\r\n"), log)  # appended to
            # The log and standard output together make today's report, CR LF line ends and all.
            parse_error_report(self, b"\r\n" + log[len(b"earlier run\r\n"):] + run.stdout[2:],
                               b"Exception", self.MISSING)

    def check_report(self, run, expected, args):
        if expected is None:
            self.assertIsNone(run.report)
        elif expected == "clean":
            self.assert_clean_report(run.report, b"".join(a.encode() + b" " for a in args))
        else:
            self.assertRegex(run.report, rb"\r\n[1-9]\d* unfreed memory blocks : [1-9]")

    def test_options(self):
        windows = is_windows_program()
        # why, environment, arguments, input file, standard output, standard error, status,
        # heap report (None: no file, "clean", "leaks"), other files: name -> content (None:
        # absent; "command line": exactly the heap report's first line).
        cases = [
            ("HEAPTRC=disabled: no report, the old one still deleted", {"HEAPTRC": "disabled"},
             [], b"abc", self.OK, b"", 0, None, {}),
            ("disabled among other words overrides log=",
             {"HEAPTRC": " \tverbose disabled log=other.trc x=1 "}, [], b"abc", self.OK, b"", 0,
             None, {"other.trc": None}),
            ("disabled with the missing input: the last-chance status stays", {"HEAPTRC": "disabled"},
             [], None, self.ERROR_REPORT, b"", 217, None, {}),
            ("unknown words are ignored", {"HEAPTRC": "verbose =x log disabled=1 logs=other.trc"},
             [], b"abc", self.OK, b"", 0, "clean", {"other.trc": None}),
            ("log=other.trc takes the command line, the program's report its own file",
             {"HEAPTRC": "log=other.trc"}, [], b"abc", self.OK, b"", 0, "clean",
             {"other.trc": "command line"}),
            ("log= naming a directory: the notice, the run otherwise unchanged",
             {"HEAPTRC": "log=somedir"}, [], b"abc", self.OK, self.NOTICE % b"somedir", 0,
             "clean", {}),
            ("--debug-log=hook.log", {}, ["--debug-log=hook.log"], None, self.HOOK_IN_LOG, b"",
             203, "leaks", {}),
            ("vantrel_debuglog=hook.log", {"vantrel_debuglog": "hook.log"}, [], None,
             self.HOOK_IN_LOG, b"", 203, "leaks", {}),
            ("the argument before the variable", {"vantrel_debuglog": "other.log"},
             ["--debug-log=hook.log"], None, self.HOOK_IN_LOG, b"", 203, "leaks",
             {"other.log": None}),
            ("names of the environment match without regard to case on Windows only",
             {"VANTREL_DEBUGLOG": "hook.log"}, [], None,
             self.HOOK_IN_LOG if windows else self.ERROR_REPORT, b"", 203, "leaks", {}),
            ("a hook log that cannot be opened: its lines on standard output",
             {"vantrel_debuglog": "somedir"}, [], None, self.ERROR_REPORT, b"", 203, "leaks", {}),
            ("an empty name: no hook log", {"vantrel_debuglog": ""}, ["--debug-log="], None,
             self.ERROR_REPORT, b"", 203, "leaks", {}),
            ("no escaped error: the option is not read", {"vantrel_debuglog": "other.log"},
             ["--debug-log=other.log"], b"abc", self.OK, b"", 0, "clean", {"other.log": None}),
        ]
        for why, env, args, content, stdout, stderr, status, report, files in cases:
            with self.subTest(why):
                self.tearDown()
                self.setUp()
                os.mkdir(os.path.join(self.directory, "somedir"))
                self.write("heaptrc.trc", b"report of an earlier run\r\n")
                if stdout == self.HOOK_IN_LOG:
                    self.write("hook.log", b"earlier run\r\n")
                if content is not None:
                    self.write("invaliduft8.txt", content)
                run = self.run_program(args=args, env=env)
                self.check_stdout(run, stdout)
                if stderr:
                    # The notice first; the report itself goes where the program directs it.
                    self.assertTrue(run.stderr.startswith(stderr), run.stderr)
                    self.assertNotIn(b"Heap dump", run.stderr)
                else:
                    self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, status)
                self.check_report(run, report, args)
                for name, expected in files.items():
                    if expected == "command line":
                        expected = run.report.split(b"\r\n", 1)[0] + b"\r\n"
                    self.assertEqual(self.read(name), expected, name)


def unprivileged_user():
    """The user to run as when a test needs file permissions to bind: when running as root (root
    passes every permission check), nobody for the Linux builds and the wine user for the Windows
    builds; else the current user, whose own wine prefix the build's is."""
    if os.geteuid() != 0:
        return None
    if shutil.which("setpriv") is None:
        raise unittest.SkipTest("needs setpriv to drop root")
    return WineUser.get() if is_windows_program() else 65534


class Faults(ProgramTest):
    def test_standard_output_to_a_closed_pipe(self):
        self.write("invaliduft8.txt", b"abc")
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = self.run_program(stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(run.status, 203)
        # The unreleased error object carries the broken pipe's message.
        self.assertRegex(run.report, rb"unfreed memory blocks : [1-9]")
        self.assertIn(b"Unknown Run-Time error : ", run.report)

    def test_standard_input_closed(self):
        if CONFIG.launcher:
            self.skipTest("closing a descriptor of the Windows program is not possible from here")
        self.write("invaliduft8.txt", b"abc")
        completed = subprocess.run([CONFIG.program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.directory, timeout=120,
                                   # closerange: the runner's own input may be closed already
                                   preexec_fn=lambda: os.closerange(0, 1))
        run = Run(completed, self.directory)
        # The verdict and prompt come out; the failed read is reported like any escaped error.
        self.assertTrue(run.stdout.startswith(OK_RUN), run.stdout)
        self.assertIn(b"  Sender=EInOutError\r\n  Exception=Invalid file handle\r\n", run.stdout)
        self.assertEqual(run.status, 203)

    def test_old_report_that_cannot_be_deleted_is_appended_to(self):
        self.write("invaliduft8.txt", b"abc")
        old = self.write("heaptrc.trc", b"old report\r\n")
        os.chmod(old, 0o666)
        os.chmod(self.directory, 0o555)  # nothing in it can be deleted
        run = self.run_program(user=unprivileged_user())
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assertTrue(run.report.startswith(b"old report\r\n"), run.report)
        self.assertIn(b"\r\nHeap dump by heaptrc unit\r\n", run.report)

    def test_read_only_old_report_stays_and_the_report_goes_to_standard_error(self):
        self.write("invaliduft8.txt", b"abc")
        old = self.write("heaptrc.trc", b"old report\r\n")
        os.chmod(old, 0o444)
        os.chmod(self.directory, 0o555)
        run = self.run_program(user=unprivileged_user())
        self.assert_report_on_standard_error(run, b"old report\r\n")

    def test_device_named_like_the_report_sends_it_to_standard_error(self):
        """Only a file (or a FIFO with a reader) takes the report: a device node that cannot be
        deleted is not opened, as a directory is not."""
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        self.write("invaliduft8.txt", b"abc")
        node = os.path.join(self.directory, "heaptrc.trc")
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 7))  # what /dev/full is
        os.chmod(node, 0o666)
        os.chmod(self.directory, 0o555)  # the node cannot be deleted
        self.assert_report_on_standard_error(self.run_program(user=unprivileged_user()), None)

    def test_report_whose_writes_fail(self):
        """Every write to the report file fails (the file may not grow): after the notice, the
        command line and the final report reach standard error, and the run ends as it would."""
        self.write("invaliduft8.txt", b"abc")
        launcher_ready()
        run = self.run_program(args=["arg"], preexec_fn=files_cannot_grow)
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assertRegex(run.stderr, re.compile(
            re.escape(UNABLE_TO_WRITE) + rb"[^\r\n]*vantrel(\.exe)? arg \r\n"
            rb"Heap dump by heaptrc unit\r\n.*\r\n0 unfreed memory blocks : 0\r\n", re.S))
        self.assertEqual(run.report, b"")


def launcher_ready():
    """Has the launcher (wine) set up before a run under a limit that would keep it from it."""
    if CONFIG.launcher:
        subprocess.run(CONFIG.launcher + ["cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def files_cannot_grow():
    """In the child before it starts the program: no file it writes may grow (a write fails with
    EFBIG instead of the signal). Call launcher_ready() first."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def skip_unless_linux_program(test):
    if is_windows_program() or CONFIG.launcher:
        test.skipTest("a case of the native Linux builds")


def wait_until_waiting(test, pid, finished=lambda: False, what="the program"):
    """Returns once process `pid` sleeps (it waits for its input or output to be ready); fails
    when it ends first, or `finished()` says it has. Bounded, so a hang cannot stall the suite."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            state = "gone"
        if state in ("Z", "X", "gone") or finished():
            test.fail(f"{what} ended instead of waiting")
        if state == "S":
            return
        time.sleep(0.01)
    test.fail(f"{what} neither waited nor ended")


def opened_files(log):
    """From an strace log of open and close calls made with paths shown (-y): for each file
    opened, by its full path, the descriptor it got and how often it was closed; under the key
    None, how many closes met a descriptor that was not open."""
    files = {None: 0}
    for line in log.splitlines():
        opened = re.search(r"open(?:at)?\(.*\) = (\d+)<([^>]*)>$", line)
        if opened:
            files[opened.group(2)] = [int(opened.group(1)), 0]
            continue
        closed = re.search(r"close\(\d+<([^>]*)>\)\s+= 0", line)
        if closed and closed.group(1) in files:
            files[closed.group(1)][1] += 1
        elif re.search(r"close\(\d+\)\s+= -1 EBADF", line):
            files[None] += 1
    return files


class ClosedStandardDescriptors(ProgramTest):
    """Started without one of its standard descriptors, a Linux build behaves as a Windows build
    with that standard handle missing: reading or writing it fails with "Invalid file handle",
    and no file the program opens takes its number."""

    def setUp(self):
        skip_unless_linux_program(self)
        if shutil.which("strace") is None:
            self.skipTest("needs strace to see which descriptors the files get")
        super().setUp()
        self.write("invaliduft8.txt", b"abc")

    def run_without(self, descriptor):
        """Runs the program with `descriptor` closed, under strace; returns the run and the
        files it opened (opened_files)."""
        handle, log = tempfile.mkstemp(prefix="vantrel-strace-")
        os.close(handle)
        self.addCleanup(os.remove, log)
        command = ["strace", "-f", "-qq", "-y", "-e", "trace=open,openat,close", "-o", log,
                   "sh", "-c", 'exec "$0" %d>&-' % descriptor, CONFIG.program]
        # The leak checker of the sanitizer builds cannot work under a tracer.
        environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        completed = subprocess.run(command, input=b"\n", stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.directory, timeout=120,
                                   env=environment)
        with open(log) as f:
            files = opened_files(f.read())
        return Run(completed, self.directory), files

    def assert_no_file_took_a_standard_descriptor(self, files, input_closes):
        directory = os.path.realpath(self.directory)
        for name in ("heaptrc.trc", "invaliduft8.txt"):
            if os.path.join(directory, name) in files:
                descriptor, _ = files[os.path.join(directory, name)]
                self.assertGreater(descriptor, 2, f"{name} took a standard descriptor")
        if input_closes is not None:
            _, closes = files[os.path.join(directory, "invaliduft8.txt")]
            self.assertEqual(closes, input_closes, "closes of the input file")
        self.assertEqual(files[None], 0, "closes of descriptors that were not open")

    def test_standard_output_closed(self):
        run, files = self.run_without(1)
        self.assertEqual(run.status, 203)
        self.assertIsNotNone(run.report)
        first, rest = run.report.split(b"\r\n", 1)
        self.assertTrue(first.endswith(b"vantrel "), first)
        self.assertTrue(rest.startswith(b"Heap dump by heaptrc unit\r\n"),
                        "nothing of the dialogue before the report")
        self.assertNotIn(b"Press any key", run.report)
        # The first line of the dialogue fails; its error object is never released.
        self.assertRegex(run.report, rb"\r\n[1-9]\d* unfreed memory blocks : [1-9]")
        self.assertIn(b"Invalid file handle", run.report)
        self.assert_no_file_took_a_standard_descriptor(files, None)

    def test_standard_input_closed(self):
        for report in ("a file", "a directory, so that the report cannot be opened"):
            with self.subTest(report):
                if report != "a file":
                    os.remove(os.path.join(self.directory, "heaptrc.trc"))
                    os.mkdir(os.path.join(self.directory, "heaptrc.trc"))
                run, files = self.run_without(0)
                self.assertTrue(run.stdout.startswith(OK_RUN), run.stdout)
                self.assertIn(b"  Sender=EInOutError\r\n  Exception=Invalid file handle\r\n",
                              run.stdout)
                self.assertEqual(run.status, 203)
                self.assert_no_file_took_a_standard_descriptor(files, 1)

    def test_standard_error_closed(self):
        for report in ("a file", "a directory, so that the report cannot be opened"):
            with self.subTest(report):
                if report != "a file":
                    os.remove(os.path.join(self.directory, "heaptrc.trc"))
                    os.mkdir(os.path.join(self.directory, "heaptrc.trc"))
                run, files = self.run_without(2)
                self.assertEqual(run.stdout, OK_RUN)
                self.assertEqual(run.status, 0)
                if report == "a file":
                    self.assert_clean_report(run.report)
                else:  # the notice and the report went nowhere
                    self.assertEqual(os.listdir(os.path.join(self.directory, "heaptrc.trc")), [])
                self.assertEqual(sorted(os.listdir(self.directory)),
                                 ["heaptrc.trc", "invaliduft8.txt"])
                with open(os.path.join(self.directory, "invaliduft8.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"abc")
                self.assert_no_file_took_a_standard_descriptor(files, 1)


class NonBlockingDescriptors(ProgramTest):
    """Standard descriptors left in non-blocking mode by another program: the Linux builds wait
    until they are ready, and leave their mode as it was (other processes share it)."""

    def setUp(self):
        skip_unless_linux_program(self)
        super().setUp()
        self.write("invaliduft8.txt", b"abc")

    def test_input_from_an_empty_pipe(self):
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        os.set_blocking(reader, False)
        child = subprocess.Popen([CONFIG.program], stdin=reader, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=self.directory)
        try:
            self.assertEqual(child.stdout.read(len(OK_RUN)), OK_RUN)
            wait_until_waiting(self, child.pid)
            os.write(writer, b"a line\n")
            stdout, stderr = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        self.assertEqual((stdout, stderr, child.returncode), (b"", b"", 0))
        self.assertFalse(os.get_blocking(reader), "the pipe's mode was changed")
        self.assert_clean_report(Run(child, self.directory).report)

    def test_output_to_a_full_pipe(self):
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        os.set_blocking(writer, False)
        filled = 0
        try:
            while True:
                filled += os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        child = subprocess.Popen([CONFIG.program], stdin=subprocess.DEVNULL, stdout=writer,
                                 stderr=subprocess.PIPE, cwd=self.directory)
        try:
            wait_until_waiting(self, child.pid)
            while filled > 0:  # room for the dialogue
                filled -= len(os.read(reader, filled))
            child.wait(timeout=120)
            self.assertFalse(os.get_blocking(writer), "the pipe's mode was changed")
        finally:
            os.close(writer)
            if child.poll() is None:
                child.kill()
            child.wait()
        with os.fdopen(os.dup(reader), "rb") as rest:
            self.assertEqual(rest.read(), OK_RUN)
        self.assertEqual(child.stderr.read(), b"")
        child.stderr.close()
        self.assertEqual(child.returncode, 0)

    # Runs the program on the terminal, with its descriptor made non-blocking first; writes the
    # program's process id, then its exit status and whether the terminal is still non-blocking.
    TERMINAL_WRAPPER = textwrap.dedent("""\
        import fcntl, os, subprocess, sys
        side, program = sys.argv[1], sys.argv[2]
        fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK)
        child = subprocess.Popen([program])
        with open(os.path.join(side, "pid"), "w") as f:
            f.write(str(child.pid))
        status = child.wait()
        non_blocking = bool(fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK)
        with open(os.path.join(side, "status.part"), "w") as f:
            f.write(f"{status} {non_blocking}")
        os.rename(os.path.join(side, "status.part"), os.path.join(side, "status"))
        """)

    def test_input_from_a_terminal(self):
        if shutil.which("tmux") is None:
            self.skipTest("needs tmux for a terminal")
        side = tempfile.mkdtemp(prefix="vantrel-tty-")
        self.addCleanup(shutil.rmtree, side, True)
        wrapper = os.path.join(side, "wrapper.py")
        with open(wrapper, "w") as f:
            f.write(self.TERMINAL_WRAPPER)
        tmux = ["tmux", "-S", os.path.join(side, "socket")]
        environment = {k: v for k, v in os.environ.items() if k != "TMUX"}
        subprocess.run(tmux + ["new-session", "-d", "-s", "wait", "-x", "120", "-y", "30",
                               "-c", self.directory,
                               shlex.join([sys.executable, wrapper, side, CONFIG.program])],
                       check=True, env=environment, timeout=60)
        self.addCleanup(subprocess.run, tmux + ["kill-server"], stderr=subprocess.DEVNULL,
                        env=environment, timeout=60)
        status_path = os.path.join(side, "status")
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(side, "pid")) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(os.path.join(side, "pid")) as f:
            pid = int(f.read())
        wait_until_waiting(self, pid, lambda: os.path.exists(status_path))
        screen = subprocess.run(tmux + ["capture-pane", "-p", "-t", "wait"], env=environment,
                                stdout=subprocess.PIPE, check=True, timeout=60).stdout
        self.assertIn(b"OK\nPress any key to exit and check heaptrc.trc file for leaks.", screen)
        subprocess.run(tmux + ["send-keys", "-t", "wait", "Enter"], env=environment, check=True,
                       timeout=60)
        deadline = time.monotonic() + 60
        while not os.path.exists(status_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(status_path) as f:
            self.assertEqual(f.read(), "0 True", "exit status, and the terminal still non-blocking")
        with open(os.path.join(self.directory, "heaptrc.trc"), "rb") as f:
            self.assert_clean_report(f.read())


class ReportFileLinks(ProgramTest):
    """The report lies in the current directory: a symbolic link named like it never sends it
    elsewhere."""

    def setUp(self):
        skip_unless_linux_program(self)
        super().setUp()
        self.write("invaliduft8.txt", b"abc")
        self.elsewhere = tempfile.mkdtemp(prefix="vantrel-elsewhere-")
        self.addCleanup(shutil.rmtree, self.elsewhere, True)
        self.link = os.path.join(self.directory, "heaptrc.trc")

    def test_dangling_link_sends_the_report_to_standard_error(self):
        target = os.path.join(self.elsewhere, "someone-elses.trc")
        os.symlink(target, self.link)
        self.assert_report_on_standard_error(self.run_program(), None)
        self.assertFalse(os.path.lexists(target), "a file was created at the link's target")
        self.assertTrue(os.path.islink(self.link))

    def test_link_to_an_existing_file_is_replaced_by_the_report(self):
        target = os.path.join(self.elsewhere, "someone-elses.trc")
        with open(target, "wb") as f:
            f.write(b"not ours\r\n")
        os.symlink(target, self.link)
        run = self.run_program()
        self.assertEqual(run.stdout, OK_RUN)
        self.assertFalse(os.path.islink(self.link))
        self.assert_clean_report(run.report)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"not ours\r\n")


def is_sanitized_program():
    with open(CONFIG.program, "rb") as f:
        return b"__asan_init" in f.read()


def assert_out_of_memory_run(test, run, raised_in_program):
    """Memory ran out: the escaped-error report names EOutOfMemory, and the heap report lists the
    error object, which is never released, so the run ends with 203."""
    trace = parse_error_report(test, run.stdout, b"EOutOfMemory", b"Out of memory",
                               raised_in_program)
    if CONFIG.address_digits == 8:
        named = [n for n in map(named_part, trace) if n]
        test.assertEqual([n.split(b",")[0] for n in named][-2:], [b"TESTUTF8STRING", b"main"])
    test.assertEqual(run.stderr, b"")
    test.assertEqual(run.status, 203)
    test.assertRegex(run.report, rb"\r\n[1-9]\d* unfreed memory blocks : [1-9]")
    test.assertIn(b"Call trace for block $", run.report)


def write_repeated(path, chunk, size):
    """Writes `size` bytes of `chunk` repeated, cut at a whole chunk and padded with "a"."""
    with open(path, "wb") as f:
        for _ in range(size // len(chunk)):
            f.write(chunk)
        f.write(b"a" * (size % len(chunk)))


class MemoryRunsOut(ProgramTest):
    """The loader's text outgrows the address space the process may use (Linux builds: a limit
    set on the child, so the case is quick)."""

    LIMIT = 192 << 20

    def test_text_that_outgrows_the_address_space(self):
        try:
            import resource
        except ImportError:
            self.skipTest("no resource limits here")
        if CONFIG.launcher or is_sanitized_program():
            self.skipTest("needs a native program without a sanitizer's address space")
        write_repeated(os.path.join(self.directory, "invaliduft8.txt"), b"abcdefgh" * 4096,
                       self.LIMIT)

        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))

        run = self.run_program(preexec_fn=limit_address_space)
        assert_out_of_memory_run(self, run, raised_in_program=False)


class LargeInputs(ProgramTest):
    """Large inputs: the verdict, and the peak memory against the file's size. The files are
    written in the build tree (--large-input-dir) and removed afterwards."""

    LARGE = True

    def setUp(self):
        if not CONFIG.large_inputs:
            self.skipTest("large inputs are checked with --large-inputs")
        if CONFIG.address_digits != 16:
            self.skipTest("the 64-bit builds' large inputs")
        self.SCRATCH = CONFIG.large_input_dir
        super().setUp()

    def check(self, content_chunk, count, verdict, max_ratio):
        path = os.path.join(self.directory, "invaliduft8.txt")
        with open(path, "wb") as f:
            for _ in range(count):
                f.write(content_chunk)
        size = os.path.getsize(path)
        with open(os.devnull, "rb") as stdin:
            child = subprocess.Popen([CONFIG.program], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=self.directory)
            stdout = child.stdout.read()
            child.stdout.close()
            _, status, usage = os.wait4(child.pid, 0)
        self.assertEqual(stdout, verdict)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        peak = usage.ru_maxrss * 1024
        self.assertLessEqual(peak, max_ratio * size, f"peak {peak >> 20} MiB for {size >> 20} MiB")

    def test_one_gibibyte_without_line_ends(self):
        chunk = "caf\u00e9 \u20ac \U0001F600 ".encode() * 4096
        self.check(chunk, (1 << 30) // len(chunk), OK_RUN, 1.1)  # the text is held once

    def test_ten_million_short_lines(self):
        self.check(b"a line of 24 bytes.....\n" * 10000, 1000, NOT_OK_RUN, 2.5)


class Crashes(ProgramTest):
    """A crash of the program's code is the run-time error of its kind at the faulting
    instruction, with the call trace of the faulting code; the heap tracer writes its notice
    instead of the report, and the exit status is the error's code. The crash program faults on
    purpose the way its argument names."""

    CASES = [  # argument, run-time error, the routine that faults
        ("null-write", 216, "WriteThroughNull"),
        ("divide-by-zero", 200, "DivideByZero"),
        ("illegal-instruction", 217, "ExecuteIllegalInstruction"),
    ]

    def setUp(self):
        if CONFIG.crash_program is None:
            self.skipTest("needs the crash program")
        super().setUp()

    def crash(self, how):
        report = os.path.join(self.directory, "heaptrc.trc")
        if os.path.exists(report):
            os.remove(report)  # from the case before
        completed = subprocess.run(CONFIG.launcher + [CONFIG.crash_program, how],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.directory, timeout=120)
        return Run(completed, self.directory)

    def check_run_error(self, run, code, trace_may_be_lost=False):
        """Checks the whole run but the trace's routines; returns the trace lines (none, where
        the handler may have crashed while it walked the stack)."""
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, code)
        m = re.fullmatch(rb"Runtime error %d at \$([0-9A-F]{%d})\r\n((?:%s)%s)"
                         % (code, CONFIG.address_digits, trace_line_pattern(),
                            b"*" if trace_may_be_lost else b"+"), run.stdout)
        self.assertIsNotNone(m, run.stdout.decode("latin-1"))
        address, trace = m.groups()
        lines = trace.split(b"\r\n")[:-1]
        if lines:
            self.assertEqual(lines[0][3:3 + CONFIG.address_digits], address,
                             "the faulting instruction")
        self.assertIsNotNone(run.report)
        command_line, rest = run.report.split(b"\r\n", 1)
        self.assertIn(b"crash_program", command_line)
        self.assertEqual(rest, b"No heap dump by heaptrc unit\r\nExitcode = %d\r\n" % code)
        return lines

    def check_routines(self, lines, expected):
        """The trace resolves (addr2line) to the expected routines, innermost first, each in the
        crash program; in the 64-bit builds start-up frames may follow main. The 32-bit builds
        name the same routines in the lines themselves."""
        addresses = [int(line[3:3 + CONFIG.address_digits], 16) for line in lines]
        routines = resolve_routines(CONFIG.crash_program, addresses,
                                    first_is_return_address=False)
        self.assertEqual(routines[:len(expected)], expected, lines)
        if CONFIG.address_digits == 8:
            self.assertEqual(len(lines), len(expected), "the trace stops at main")
            shown = [named_part(line).split(b",")[0] for line in lines]
            self.assertEqual(shown, [name.encode() if name == "main" else name.upper().encode()
                                     for name in expected])
            for line in lines:
                self.assertTrue(named_part(line).endswith(b" of crash_program.cpp"), line)

    def test_hardware_exceptions(self):
        for how, code, routine in self.CASES:
            with self.subTest(how):
                lines = self.check_run_error(self.crash(how), code)
                self.check_routines(lines, [routine, "CrashAsAsked", "main"])

    def test_stack_overflow(self):
        if is_windows_program() and CONFIG.address_digits == 16:
            # Seen with wine 8: the exception's dispatch itself overflows the rest of the stack,
            # before any handler runs (the stack kept in reserve for it is not honoured).
            self.skipTest("wine raises the overflow with too little stack left for any handler")
        lines = self.check_run_error(self.crash("stack-overflow"), 216)
        self.assertEqual(len(lines), 17, "the faulting instruction and 16 callers")
        addresses = [int(line[3:3 + CONFIG.address_digits], 16) for line in lines]
        routines = resolve_routines(CONFIG.crash_program, addresses,
                                    first_is_return_address=False)
        self.assertEqual(set(routines), {"OverflowStack"})

    def test_broken_stack_pointer(self):
        """The crashed code's stack pointer lies in no stack: the handler runs on its own stack,
        the unwinder stops at the faulting instruction, and the frame chain finds its callers."""
        if is_windows_program():
            # Windows hands an exception to the thread on its own stack: with no usable stack
            # pointer, wine ends the process without calling any handler (status 0 or a crash of
            # its own).
            self.skipTest("Windows delivers exceptions on the crashed thread's stack")
        lines = self.check_run_error(self.crash("broken-stack-pointer"), 216)
        self.check_routines(lines, ["BreakStackPointer", "CrashAsAsked", "main"])

    def test_broken_frame_pointer(self):
        """The crashed code's frame pointer lies beyond the stack's limit. The frame chain is
        checked against the stack's bounds and stops at the faulting instruction; the x86-64
        Linux unwinder follows it and crashes the handler itself, which then ends the process at
        once with the status it had decided, its line and the heap notice already written."""
        if is_windows_program() and CONFIG.address_digits == 16:
            # Seen with wine 8: its own dispatch of the exception unwinds through the frame
            # pointer and ends the process before any handler runs (status 0, nothing written).
            self.skipTest("wine's dispatch of the exception follows the broken frame pointer")
        lines = self.check_run_error(self.crash("broken-frame-pointer"), 216,
                                     trace_may_be_lost=True)
        self.assertLessEqual(len(lines), 1, lines)
        if lines:
            self.assertEqual(resolve_routines(CONFIG.crash_program, trace_addresses(lines),
                                              first_is_return_address=False)[0],
                             "BreakFramePointer")

    def test_crash_inside_the_heap_tracer(self):
        """A block the tracer never handed out is released: the tracer faults on it, and its
        notice still replaces the report."""
        lines = self.check_run_error(self.crash("wild-release"), 216)
        routines = resolve_routines(CONFIG.crash_program, trace_addresses(lines),
                                    first_is_return_address=False)
        self.assertTrue(holds_in_order(routines, ["ReleaseWildBlock", "CrashAsAsked", "main"]),
                        routines)
        # The faulting instruction's routines, inlined ones first, end in the tracer's release.
        tracer = routines[:routines.index("ReleaseWildBlock")]
        self.assertTrue(any("HeapTracer" in routine for routine in tracer), routines)


def sampled(count, full):
    """The failure points 1..count of a sweep: all of them when `full` or when they are few; else
    the first ones (start-up, where most kinds of failure lie close together), then a stride
    across the rest, and the last one."""
    points = list(range(1, count + 1))
    if full or count <= FaultSweeps.SAMPLE:
        return points
    head = FaultSweeps.SAMPLE // 2
    stride = -(-(count - head) // (FaultSweeps.SAMPLE - head))
    return sorted(set(points[:head] + points[head::stride] + [count]))


class FaultSweeps(ProgramTest):
    """Whole runs of the program (the fault program: the program itself, with a fault injected
    through the platform's seams) in five scenarios, with each allocation of the C allocator
    beneath the heap tracer failed in turn, once and from then on (on Linux also each allocation
    of the C library's allocator of the whole process), and each read, write, open and close
    failed once. Every run must end as the README says: the verdict and 0 where nothing
    needed what failed, or the report of the escaped error and 203, or the out-of-memory error's
    bare report and 217 where not even its record could be had; never a signal, an abort or a
    hang, and nothing on standard error but the heap tracer's own output. The allocation sweep
    samples where a run has many failure points (the 32-bit builds' line information);
    --full-sweep, or VANTREL_FULL_SWEEP=1, takes every one."""

    SAMPLE = 48  # failure points per scenario and mode, unless the sweep is full
    OK_LINE = "caf\u00e9 \u20ac, a line long enough for a block of its own".encode()
    START_LOG = "heap-tracer-start.trc"  # 16 characters or more: its name needs memory too
    HOOK_LOG = "error-hook-lines.log"
    SCENARIOS = [  # name, input file (None: missing), environment, arguments, clean dialogue
        ("normal run", OK_LINE, {}, [], OK_RUN),
        ("NotOK run", OK_LINE + b"\r\n\tand a second line", {}, [], NOT_OK_RUN),
        ("missing input file", None, {}, [], None),
        ("HEAPTRC=log=NAME", OK_LINE, {"HEAPTRC": "log=" + START_LOG}, [], OK_RUN),
        ("--debug-log=NAME", OK_LINE, {}, ["--debug-log=" + HOOK_LOG], OK_RUN),
    ]
    SYSTEM_CALLS = ["read", "write", "open", "close"]

    def setUp(self):
        if CONFIG.fault_program is None:
            self.skipTest("needs the fault program")
        super().setUp()

    def fault_run(self, scenario, fault, number, program=None, preload=None):
        """One whole run of `scenario` with `fault` ("allocation 7 on", ...) in a directory of its
        own, by the fault program or `program` with the library `preload`; returns the Run, the
        two log files' content and the tally file's."""
        _, content, settings, args, _ = scenario
        directory = os.path.join(self.directory, "run-%d" % number)
        os.mkdir(directory)
        if content is not None:
            with open(os.path.join(directory, "invaliduft8.txt"), "wb") as f:
                f.write(content)
        tally = os.path.join(directory, "tally")
        environment = program_environment(settings)
        environment["VANTREL_FAULT"] = fault
        environment["VANTREL_FAULT_TALLY"] = windows_path(tally) if is_windows_program() else tally
        if preload:
            environment["LD_PRELOAD"] = preload
        for _ in range(3):
            try:
                completed = subprocess.run(CONFIG.launcher + [program or CONFIG.fault_program,
                                                              *args],
                                           input=b"\n", stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=environment, cwd=directory,
                                           timeout=120)
            except subprocess.TimeoutExpired:
                return None, {}, {}
            # Wine, busy with many programs at once, now and then fails to start one at all.
            if not (completed.returncode == 1 and b"ShellExecuteEx failed" in completed.stdout):
                break
        run = Run(completed, directory)
        logs = {}
        for log in (self.START_LOG, self.HOOK_LOG):
            path = os.path.join(directory, log)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    logs[log] = f.read()
        counts = {}
        if os.path.isfile(tally):
            with open(tally) as f:
                counts = {kind: int(n) for kind, n in (line.split() for line in f)}
        shutil.rmtree(directory, ignore_errors=True)
        return run, logs, counts

    def ending(self, scenario, fault, run, logs):
        """The kind of ending of a run, or raises AssertionError saying what is wrong with it."""
        if run is None:
            raise AssertionError("hangs")
        dialogue = scenario[4]
        where = "%s, %s: status %d\nstdout %r\nstderr %r" % (scenario[0], fault, run.status,
                                                            run.stdout, run.stderr[:300])
        lost_a_line = fault.startswith("write ")  # a failed write of the report's own
        if run.status not in (0, 203, 217):
            raise AssertionError("ends with " + where)
        if run.stderr and not run.stderr.startswith((b"[heaptrc] ", b"Heap dump by heaptrc unit")):
            raise AssertionError("writes to standard error: " + where)
        final = b"Heap dump by heaptrc unit\r\n"
        heap_report = next((text for text in [run.report or b"", run.stderr, *logs.values()]
                            if final in text), None)
        if heap_report is None:
            raise AssertionError("no final heap report: " + where)
        if run.status == 0:
            if run.stdout != dialogue:
                raise AssertionError("verdict run with another dialogue: " + where)
            return "verdict, 0"
        m = re.search(rb"Exception at ([0-9A-F]{%d}): (\w+):\n([^\r\n]*)\r\n\Z"
                      % CONFIG.address_digits, run.stdout)
        if m is None:
            if lost_a_line and run.status == 203:
                return "report that lost the failed line, 203"
            raise AssertionError("no run-time error report: " + where)
        address, class_name, message = m.groups()
        hook_lines = run.stdout + logs.get(self.HOOK_LOG, b"")
        if b"  Sender=" + class_name + b"\r\n" not in hook_lines and not lost_a_line:
            raise AssertionError("no error hook lines: " + where)
        bare = address == b"0" * CONFIG.address_digits
        if not bare and not re.search(rb"\r\n[1-9]\d* unfreed memory blocks", heap_report):
            raise AssertionError("the heap report does not list the error: " + where)
        out_of_memory = class_name == b"EOutOfMemory" and message == b"Out of memory."
        if run.status == 217 and out_of_memory and not bare and not run.stdout.startswith(b"\r\n"):
            # In start-up, or in the main routine before it switched HaltOnNotReleased on (and
            # wrote its first line).
            return "out-of-memory report before HaltOnNotReleased, 217"
        if run.status == 217:
            if not bare or not out_of_memory:
                raise AssertionError("217 without the bare out-of-memory report: " + where)
            return "bare out-of-memory report, 217"
        if bare:
            raise AssertionError("report without an address, 203: " + where)
        if out_of_memory:
            return "out-of-memory report, 203"
        if class_name == b"EInOutError":
            return "input/output error report, 203"
        if class_name == b"Exception" and message == EscapedErrors.MISSING + b".":
            return "missing-file report, 203"
        raise AssertionError("report of another error: " + where)

    def sweep(self, faults, **how):
        """Runs each (scenario, fault) four at a time (`how`: as fault_run takes it); returns the
        endings counted by scenario, mode and kind, and the problems found."""
        with ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(lambda job: (job, self.fault_run(job[0], job[2], job[3], **how)),
                                 [(scenario, mode, fault, i)
                                  for i, (scenario, mode, fault) in enumerate(faults)]))
        endings, problems = {}, []
        for (scenario, mode, fault, _), (run, logs, _) in runs:
            try:
                kind = self.ending(scenario, fault, run, logs)
            except AssertionError as problem:
                problems.append(str(problem))
                kind = "wrong"
            key = (scenario[0], mode)
            endings.setdefault(key, {})
            endings[key][kind] = endings[key].get(kind, 0) + 1
        return endings, problems

    def tallies(self, **how):
        """What a clean run of each scenario counts, by kind of call."""
        return {scenario[0]: self.fault_run(scenario, "none", 1000 + i, **how)[2]
                for i, scenario in enumerate(self.SCENARIOS)}

    def report(self, title, endings, counts):
        lines = ["", title + (" (full)" if CONFIG.full_sweep else "") + ":"]
        for (scenario, mode), kinds in endings.items():
            swept = sum(kinds.values())
            lines.append("  %-20s %-16s %4d of %4d: %s" % (
                scenario, mode, swept, counts[scenario][mode.split()[0]],
                ", ".join("%d %s" % (n, kind) for kind, n in sorted(kinds.items()))))
        sys.stderr.write("\n".join(lines) + "\n")

    def sweep_allocations(self, title, kind, **how):
        counts = self.tallies(**how)
        faults = []
        for scenario in self.SCENARIOS:
            total = counts[scenario[0]].get(kind, 0)
            self.assertGreater(total, 0, scenario[0])
            for mode in ("once", "on"):
                for n in sampled(total, CONFIG.full_sweep):
                    faults.append((scenario, "%s %s" % (kind, mode), "%s %d %s" % (kind, n, mode)))
        endings, problems = self.sweep(faults, **how)
        self.report(title, endings, counts)
        self.assertEqual(problems[:3], [], "%d wrong endings" % len(problems))

    def test_every_allocation_failed_in_turn(self):
        self.sweep_allocations("allocation sweep", "allocation")

    def test_every_allocation_of_the_c_library_failed_in_turn(self):
        """Linux: the C library's allocator of the whole process, preloaded into the program
        itself, the language run-time's own allocations (its room for errors) included."""
        if CONFIG.failing_malloc is None or is_sanitized_program():
            self.skipTest("needs the preloaded allocator, which a sanitizer's would not let in")
        self.sweep_allocations("C library allocation sweep", "malloc", program=CONFIG.program,
                               preload=CONFIG.failing_malloc)

    def test_every_system_call_failed_in_turn(self):
        counts = self.tallies()
        faults = [(scenario, call, "%s %d" % (call, n))
                  for scenario in self.SCENARIOS for call in self.SYSTEM_CALLS
                  for n in range(1, counts[scenario[0]].get(call, 0) + 1)]
        endings, problems = self.sweep(faults)
        self.report("system call sweep", endings, counts)
        self.assertEqual(problems[:3], [], "%d wrong endings" % len(problems))


class LargeInputs32(ProgramTest):
    """The 32-bit builds on texts that need most of their 4 GiB of address space (the i386
    Windows build is large-address-aware), or more than a text can hold."""

    LARGE = True

    def setUp(self):
        if not CONFIG.large_inputs:
            self.skipTest("large inputs are checked with --large-inputs")
        if CONFIG.address_digits != 8:
            self.skipTest("the 32-bit builds' large inputs")
        self.SCRATCH = CONFIG.large_input_dir
        super().setUp()

    def test_tabs_whose_escaped_text_no_string_can_hold(self):
        # 1.5 GB of tabs would become 4.5 GB of "#9": the result's size, which wraps in 32 bits,
        # is refused before anything is written.
        write_repeated(os.path.join(self.directory, "invaliduft8.txt"), b"\t" * 65536,
                       1_500_000_000)
        assert_out_of_memory_run(self, self.run_program(), raised_in_program=True)

    def test_tabs_whose_escaped_text_fits(self):
        # 800 MiB of tabs become 1.6 GiB of "#9": with the text, about 2.5 GB, which the 4 GiB
        # of address space hold, under wine as well.
        write_repeated(os.path.join(self.directory, "invaliduft8.txt"), b"\t" * 65536, 800 << 20)
        run = self.run_program()
        self.assertEqual(run.stdout, NOT_OK_RUN)
        self.assertEqual(run.status, 0)
        self.assert_clean_report(run.report)

    def test_valid_line_beyond_half_the_address_space(self):
        # A 1.2 GiB line is held once, as the routine gives the text itself back. Under wine the
        # 4 GiB of a large-address-aware program lie in pieces (its own libraries sit in the
        # middle), of which only one holds more than 1 GiB: the line and the loader's room for it
        # fit there, but not a copy beside them.
        size = int(1.2 * (1 << 30))
        chunk = "caf\u00e9 \u20ac \U0001F600 ".encode() * 4096
        write_repeated(os.path.join(self.directory, "invaliduft8.txt"), chunk, size)
        run = self.run_program()
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assert_clean_report(run.report)


def windows_path(path):
    """The path as a Windows program under wine sees it: drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


class WindowsSharing(ProgramTest):
    def setUp(self):
        if CONFIG.hold_file is None:
            self.skipTest("needs the Windows file-holding helper")
        super().setUp()

    def hold(self, mode, name, user):
        """Starts the helper holding `name` open as `user`; returns it once the file is open."""
        command = CONFIG.launcher + [CONFIG.hold_file, mode,
                                     windows_path(os.path.join(self.directory, name))]
        if user is not None:
            command = as_user(user, command)
        holder = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 60)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        return holder

    def test_input_file_held_open_for_writing(self):
        os.chmod(self.write("invaliduft8.txt", b"abc"), 0o666)  # the holder may write it
        user = unprivileged_user()
        self.hold("write", "invaliduft8.txt", user)
        run = self.run_program(user=user)
        assert_file_not_open(self, run)

    def test_report_file_open_elsewhere_without_write_sharing(self):
        self.write("invaliduft8.txt", b"abc")
        # Writable and deletable but for the holder, which shares reading only.
        os.chmod(self.write("heaptrc.trc", b"old report\r\n"), 0o666)
        user = unprivileged_user()
        self.hold("read", "heaptrc.trc", user)
        self.assert_report_on_standard_error(self.run_program(user=user), b"old report\r\n")

    def test_program_started_by_a_backslash_path(self):
        self.write("invaliduft8.txt", b"abc")
        completed = subprocess.run(CONFIG.launcher + [windows_path(CONFIG.program)], input=b"\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.directory, timeout=120)
        run = Run(completed, self.directory)
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assert_clean_report(run.report)


def source_lines():
    with open(CONFIG.source, encoding="utf-8") as f:
        return f.read().split("\n")


def check_after(number):
    """The number of the first input/output check after the program's source line `number`."""
    lines = source_lines()
    return next(n for n in range(number + 1, len(lines) + 1) if "InOutCheck();" in lines[n - 1])


def end_of_block(number):
    """The number of the line that closes the block opened on the program's source line
    `number`."""
    lines = source_lines()
    opening = lines[number - 1]
    closing = opening[:len(opening) - len(opening.lstrip())] + "}"
    return next(n for n in range(number + 1, len(lines) + 1) if lines[n - 1] == closing)


def user_for_file_modes():
    """The user for a case whose file modes must bind (unprivileged_user); a Windows program runs
    as another user only with a wine prefix of that user's own."""
    user = unprivileged_user()
    if is_windows_program() and isinstance(user, int):
        raise unittest.SkipTest("needs a user with a wine prefix of its own")
    return user


class LoaderCheckLines(ProgramTest):
    """32-bit builds: the loader's input/output checks are inlined into FavLoadFromFile, so an
    error they raise comes from inlined code; the trace names the check's line in the program's
    source, in the escaped error's report and in the traces of the blocks the error left."""

    def setUp(self):
        if CONFIG.address_digits != 8:
            self.skipTest("only the 32-bit builds name routines and lines")
        super().setUp()

    def assert_raised_by_check(self, run, message, check_line):
        expected = ([b"FAVLOADFROMFILE, line %d of vantrel.cpp" % check_line]
                    + expected_missing_file_trace()[1:])
        trace = parse_error_report(self, run.stdout, b"EInOutError", message)
        self.assertEqual([named_part(line) for line in trace], expected)
        blocks = run.report.split(b"Call trace for block $")[1:]
        self.assertTrue(blocks, run.report)
        for block in blocks:  # after the block's line and its content's two lines
            named = [n for n in map(named_part, block.split(b"\r\n")[3:]) if n]
            self.assertTrue(named, block)
            self.assertEqual(named, expected[:len(named)], block)
        self.assertEqual(run.status, 203)

    def test_unreadable_input_file(self):
        self.write("invaliduft8.txt", b"abc")
        os.chmod(os.path.join(self.directory, "invaliduft8.txt"), 0)
        run = self.run_program(user=user_for_file_modes())
        self.assert_raised_by_check(run, b"File not open",
                                    check_after(source_line("} catch (const Exception&) {")))

    def test_input_file_whose_read_fails(self):
        """The input opens but cannot be read: it is the reading process's own memory, where
        offset 0 is mapped to nothing, so the system reports an input/output error (EIO). The
        end-of-text test meets it first, which ends the loop; the check after the loop raises."""
        if not os.path.exists("/proc/self/mem"):
            self.skipTest("no /proc/self/mem")
        os.symlink("/proc/self/mem", os.path.join(self.directory, "invaliduft8.txt"))
        run = self.run_program()
        # The Linux builds read EIO as a device read fault (30), code 161; wine reports it as
        # "device not ready" (21), code 152.
        code = 152 if is_windows_program() else 161
        self.assert_raised_by_check(run, b"Unknown Run-Time error : %d" % code,
                                    check_after(end_of_block(source_line("while (!Eof(MyFile))"))))

GIB = 1 << 30


def write_sparse(path, head, size):
    """A file of `size` bytes that starts with `head`; the rest is a hole, which costs no disk."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
    os.chmod(path, 0o666)


class LargeFiles(ProgramTest):
    """Files past 2 GiB and past 4 GiB, whose sizes and offsets need 64 bits: the 32-bit builds
    take them as the 64-bit ones do. The files are sparse, so they cost no disk."""

    LARGE = True

    def setUp(self):
        if CONFIG.address_digits != 8:
            self.skipTest("a case of the 32-bit builds")
        super().setUp()

    def test_input_file_past_2_and_past_4_gib(self):
        for size in (2 * GIB + (200 << 20), 4 * GIB + (500 << 20)):
            with self.subTest(size=size):
                # The text ends at the byte 26; the rest of the file is never read.
                write_sparse(os.path.join(self.directory, "invaliduft8.txt"), b"abc\x1a", size)
                run = self.run_program()
                self.assertEqual(run.stdout, OK_RUN)
                self.assertEqual((run.stderr, run.status), (b"", 0))
                self.assert_clean_report(run.report)

    def test_old_report_past_2_gib_is_deleted(self):
        self.write("invaliduft8.txt", b"abc")
        write_sparse(os.path.join(self.directory, "heaptrc.trc"), b"old report\r\n",
                     2 * GIB + (200 << 20))
        run = self.run_program()
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
        self.assert_clean_report(run.report)

    def test_old_report_past_2_gib_that_cannot_be_deleted_is_appended_to(self):
        self.write("invaliduft8.txt", b"abc")
        old_size = 2 * GIB + (200 << 20)
        path = os.path.join(self.directory, "heaptrc.trc")
        write_sparse(path, b"old report\r\n", old_size)
        os.chmod(self.directory, 0o555)
        run = self.run_program(user=user_for_file_modes())
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
        with open(path, "rb") as f:
            self.assertEqual(f.read(12), b"old report\r\n")
            f.seek(old_size)
            self.assert_clean_report(f.read())


def skip_unless_mount_namespaces(test):
    """Cases that need a mount namespace of their own: native Linux builds run as root. (Under
    wine the files are opened by the wine server, which stays outside the namespace.)"""
    skip_unless_linux_program(test)
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        test.skipTest("needs root and unshare for a mount namespace")


class MountNamespaces(ProgramTest):
    """The program in file systems as containers have them: an overlay whose inode numbers need
    64 bits, and no /proc."""

    def setUp(self):
        skip_unless_mount_namespaces(self)
        super().setUp()

    def in_namespace(self, script, command, env=None):
        """Runs `command` after the shell `script` (with "$@" the command), in a mount namespace
        of its own."""
        completed = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "set -e; " + script + '; exec "$@"', "sh"] + command,
            input=b"\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=self.directory, env=program_environment(env or {}), timeout=120)
        if completed.returncode != 0 and completed.stderr.startswith(b"unshare:"):
            self.skipTest(completed.stderr.decode(errors="replace"))
        return completed

    def test_overlay_with_inode_numbers_beyond_32_bits(self):
        # The lower layer on another file system than the upper one: with xino=on the overlay
        # puts the layer's number in the high bits of each inode number.
        for part in ("lower", "upper", "work", "merged"):
            os.mkdir(os.path.join(self.directory, part))
        script = textwrap.dedent("""\
            mount -t tmpfs none lower
            printf abc > lower/invaliduft8.txt
            printf 'old report\\r\\n' > lower/heaptrc.trc
            mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work,xino=on merged
            stat -c %i merged/invaliduft8.txt > inode
            cd merged""").replace("\n", "; ")
        completed = self.in_namespace(script, [CONFIG.program])
        with open(os.path.join(self.directory, "inode")) as f:
            inode = int(f.read())
        if inode < 1 << 32:
            self.skipTest(f"the overlay gives inode number {inode}, within 32 bits")
        run = Run(completed, os.path.join(self.directory, "upper"))
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
        self.assert_clean_report(run.report)  # the old one deleted, the new one this run's alone

    def test_program_path_without_proc(self):
        """The report's first line names the program by its full path, and the 32-bit builds'
        traces name its routines, also where /proc is missing: the path the program was started
        with, made absolute (by a relative path, or by a name found on PATH)."""
        if is_sanitized_program():
            self.skipTest("the sanitizers' run-time needs /proc itself")
        directory = os.path.dirname(CONFIG.program)
        starts = [("a relative path", [os.path.relpath(CONFIG.program, self.directory)], {}),
                  ("a name found on PATH", [os.path.basename(CONFIG.program)],
                   {"PATH": "/nonexistent:" + directory + ":" + os.environ.get("PATH", "/bin")})]
        for why, command, env in starts:
            with self.subTest(why):
                self.write("invaliduft8.txt", b"abc")
                completed = self.in_namespace("mount -t tmpfs none /proc", command + ["arg"], env)
                run = Run(completed, self.directory)
                self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
                self.assertTrue(run.report.startswith(
                    os.path.realpath(CONFIG.program).encode() + b" arg \r\n"), run.report)
                os.remove(os.path.join(self.directory, "invaliduft8.txt"))
                completed = self.in_namespace("mount -t tmpfs none /proc", command, env)
                trace = parse_error_report(self, completed.stdout, b"Exception",
                                           EscapedErrors.MISSING)
                if CONFIG.address_digits == 8:
                    self.assertEqual([named_part(line) for line in trace],
                                     expected_missing_file_trace())


class FifoReader:
    """Holds a FIFO open for reading from before the program starts, so that the program finds a
    reader there; what it wrote waits in the FIFO until `got()` reads it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def got(self):
        data = b""
        try:
            while chunk := os.read(self.fd, 65536):
                data += chunk
        except BlockingIOError:
            pass
        os.close(self.fd)
        return data


class AppendedFileKinds(ProgramTest):
    """Every file the platform appends to (the report, a HEAPTRC log= file, the error hook's log)
    is opened without waiting: a FIFO without a reader, a device, a socket and a directory take
    that file's fallback; a FIFO with a reader is written to (on the Linux builds: under wine a
    FIFO opens whether or not a reader is there, so it takes the fallback, and a named pipe with
    its server stands for it)."""

    NOTICE = PlatformOptions.NOTICE
    MISSING = EscapedErrors.MISSING

    def make_fifo(self, name):
        path = os.path.join(self.directory, name)
        os.mkfifo(path)
        os.chmod(path, 0o666)
        return path

    def check_log_fallback(self, run, name):
        """A log= file that could not be opened: its notice, the run otherwise unchanged."""
        self.assertEqual((run.stdout, run.status), (OK_RUN, 0))
        self.assertEqual(run.stderr, self.NOTICE % name.encode())
        self.assert_clean_report(run.report)

    def check_hook_fallback(self, run):
        """A hook log that could not be opened: the hook's lines on standard output."""
        parse_error_report(self, run.stdout, b"Exception", self.MISSING)
        self.assertEqual((run.stderr, run.status), (b"", 203))

    def check_hook_lines(self, run, log):
        """The hook's lines in `log`, the run-time library's report on standard output."""
        self.assertRegex(run.stdout, rb"\A\r\n" + runtime_report_pattern(b"Exception",
                                                                     self.MISSING) + rb"\Z")
        parse_error_report(self, b"\r\n" + log + run.stdout[2:], b"Exception", self.MISSING)
        self.assertEqual((run.stderr, run.status), (b"", 203))

    def test_fifo_without_a_reader(self):
        self.make_fifo("fifo")
        self.write("invaliduft8.txt", b"abc")
        self.check_log_fallback(self.run_program(env={"HEAPTRC": "log=fifo"}), "fifo")
        os.remove(os.path.join(self.directory, "invaliduft8.txt"))
        self.check_hook_fallback(self.run_program(args=["--debug-log=fifo"]))

    def test_fifo_named_like_the_report_without_a_reader(self):
        self.write("invaliduft8.txt", b"abc")
        self.make_fifo("heaptrc.trc")
        os.chmod(self.directory, 0o555)  # the FIFO cannot be deleted
        self.assert_report_on_standard_error(self.run_program(user=unprivileged_user()), None)

    def test_fifo_with_a_reader(self):
        fifo = self.make_fifo("fifo")
        self.write("invaliduft8.txt", b"abc")
        reader = FifoReader(fifo)
        run = self.run_program(env={"HEAPTRC": "log=fifo"})
        got = reader.got()
        if is_windows_program():
            self.check_log_fallback(run, "fifo")
            return
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
        self.assert_clean_report(run.report)
        self.assertEqual(got, run.report.split(b"\r\n", 1)[0] + b"\r\n")  # the command line
        os.remove(os.path.join(self.directory, "invaliduft8.txt"))
        reader = FifoReader(fifo)
        run = self.run_program(args=["--debug-log=fifo"])
        self.check_hook_lines(run, reader.got())

    def test_fifo_named_like_the_report_with_a_reader(self):
        skip_unless_linux_program(self)
        self.write("invaliduft8.txt", b"abc")
        reader = FifoReader(self.make_fifo("heaptrc.trc"))
        os.chmod(self.directory, 0o555)
        run = self.run_program(user=unprivileged_user())
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
        self.assert_clean_report(reader.got())

    def test_named_pipe_with_its_server(self):
        if CONFIG.pipe_ends is None:
            self.skipTest("a case of the Windows builds, with their pipe helper")
        self.write("invaliduft8.txt", b"abc")
        got = os.path.join(self.directory, "got")
        name = "vantrel-%d" % os.getpid()
        server = [CONFIG.pipe_ends, "server", name, windows_path(got)]
        run = self.run_program(env={"HEAPTRC": "log=\\\\.\\pipe\\" + name}, helper=server)
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
        with open(got, "rb") as f:
            self.assertEqual(f.read(), run.report.split(b"\r\n", 1)[0] + b"\r\n")
        os.remove(os.path.join(self.directory, "invaliduft8.txt"))
        run = self.run_program(args=["--debug-log=\\\\.\\pipe\\" + name], helper=server)
        with open(got, "rb") as f:
            self.check_hook_lines(run, f.read())

    def test_devices_sockets_and_directories(self):
        names = ["NUL", "/dev/null"] if is_windows_program() else ["/dev/null"]
        names += ["socket", "directory"]
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.directory, "socket"))
        listener.listen()
        os.mkdir(os.path.join(self.directory, "directory"))
        for name in names:
            with self.subTest(name):
                self.write("invaliduft8.txt", b"abc")
                self.check_log_fallback(self.run_program(env={"HEAPTRC": "log=" + name}), name)
                os.remove(os.path.join(self.directory, "invaliduft8.txt"))
                self.check_hook_fallback(self.run_program(args=["--debug-log=" + name]))

    def test_hook_log_that_fails_to_take_a_line(self):
        """Its lines go to standard output (the report, which cannot grow either, to standard
        error)."""
        launcher_ready()
        run = self.run_program(args=["--debug-log=hook.log"], preexec_fn=files_cannot_grow)
        parse_error_report(self, run.stdout, b"Exception", self.MISSING)
        self.assertTrue(run.stderr.startswith(UNABLE_TO_WRITE), run.stderr)
        self.assertEqual((run.status, self.read("hook.log")), (203, b""))

    def test_long_names_keep_255_utf16_code_units(self):
        """As a text file keeps its name, on every build: the name as a whole (directories
        included) is cut to 255 UTF-16 code units, never within a surrogate pair."""
        os.mkdir(os.path.join(self.directory, "d" * 125))
        prefix = "d" * 125 + "\\"
        pair = "\U0001F600"  # two code units
        cases = [  # why, option, name given, the file's own name after the cut
            ("an ASCII log= name", "log", prefix + "a" * 200, "a" * 129),
            ("an ASCII hook log name", "hook", prefix + "h" * 200, "h" * 129),
            ("a pair across the cut is left out whole", "hook", prefix + "n" * 128 + pair + "tail",
             "n" * 128),
            ("a pair that ends at the cut is kept whole", "hook",
             prefix + "m" * 127 + pair + "tail", "m" * 127 + pair),
        ]
        for why, option, name, kept in cases:
            with self.subTest(why):
                kept_path = os.path.join(self.directory, "d" * 125, kept)
                if option == "log":
                    self.write("invaliduft8.txt", b"abc")
                    run = self.run_program(env={"HEAPTRC": "log=" + name})
                    self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))
                    with open(kept_path, "rb") as f:
                        self.assertEqual(f.read(), run.report.split(b"\r\n", 1)[0] + b"\r\n")
                    os.remove(os.path.join(self.directory, "invaliduft8.txt"))
                else:
                    run = self.run_program(args=["--debug-log=" + name])
                    with open(kept_path, "rb") as f:
                        self.check_hook_lines(run, f.read())
                self.assertEqual(os.listdir(os.path.join(self.directory, "d" * 125)), [kept])
                os.remove(kept_path)


class ClosingWaitOnStreams(ProgramTest):
    """The closing wait takes exactly its line from a pipe, a FIFO and a socket too: what follows
    stays for whoever reads next. On Windows a pipe is peeked at; under wine the tests' Unix
    pipes cannot be, so there the cases run through a Windows pipe of the helper."""

    def setUp(self):
        super().setUp()
        self.write("invaliduft8.txt", b"abc")

    def run_on_pipe(self, content):
        """Runs the program with `content` in a pipe on its standard input (fed from a thread:
        it may be more than the pipe holds); returns the run and what it left unread."""
        if is_windows_program():
            if CONFIG.pipe_ends is None:
                self.skipTest("needs the Windows pipe helper")
            left = os.path.join(self.directory, "left")
            run = self.run_program(stdin=content,
                                   helper=[CONFIG.pipe_ends, "input", windows_path(left)])
            return run, self.read("left")
        reader, writer = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(writer, content), os.close(writer)))
        feeder.start()
        try:
            run = self.run_program(stdin=reader)
            with os.fdopen(reader, "rb") as rest:
                left = rest.read()
        finally:
            feeder.join()
        return run, left

    def test_pipe(self):
        for why, content, left in WAIT_CASES:
            with self.subTest(why):
                run, rest = self.run_on_pipe(content)
                self.assertEqual((run.stdout, run.status), (OK_RUN, 0))
                self.assertEqual(rest, left)

    def test_fifo(self):
        skip_unless_linux_program(self)
        fifo = os.path.join(self.directory, "input")
        os.mkfifo(fifo)
        for why, content, left in WAIT_CASES[:7]:
            with self.subTest(why):
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                os.write(writer := os.open(fifo, os.O_WRONLY), content)
                os.close(writer)
                os.set_blocking(reader, True)
                run = self.run_program(stdin=reader)
                with os.fdopen(reader, "rb") as rest:
                    self.assertEqual(rest.read(), left)
                self.assertEqual((run.stdout, run.status), (OK_RUN, 0))

    def test_socket(self):
        skip_unless_linux_program(self)
        for why, content, left in WAIT_CASES[:7]:
            with self.subTest(why):
                ours, theirs = socket.socketpair()
                ours.sendall(content)
                ours.shutdown(socket.SHUT_WR)
                with theirs:
                    run = self.run_program(stdin=theirs.fileno())
                    self.assertEqual(theirs.recv(1 << 20, socket.MSG_DONTWAIT) if left else b"",
                                     left)
                ours.close()
                self.assertEqual((run.stdout, run.status), (OK_RUN, 0))


class ShippedExamples(ProgramTest):
    """The inputs in examples/ give the verdicts that the README's table shows."""

    EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
    VERDICTS = {".": OK_RUN, "two-lines": NOT_OK_RUN, "tab": NOT_OK_RUN, "bad-byte": NOT_OK_RUN,
                "nul": NOT_OK_RUN, "cut-sequence": NOT_OK_RUN}

    def test_each_example_gives_its_verdict(self):
        shipped = {os.path.relpath(folder, self.EXAMPLES)
                   for folder, _, files in os.walk(self.EXAMPLES) if "invaliduft8.txt" in files}
        self.assertEqual(shipped, set(self.VERDICTS), "every example has its verdict here")
        for folder, verdict in self.VERDICTS.items():
            with self.subTest(folder):
                shutil.copy(os.path.join(self.EXAMPLES, folder, "invaliduft8.txt"), self.directory)
                run = self.run_program()
                self.assertEqual(run.stdout, verdict)
                self.assertEqual(run.status, 0)


class AddressScript(ProgramTest):
    """scripts/resolve-addresses.py, as the README shows it: the escaped error's trace of the run
    without an input file, written again with the routines and lines of the calls that led there
    (a Linux build run under setarch -R, whose fixed load address the script takes by itself)."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "resolve-addresses.py")

    def test_escaped_error_trace_names_the_calls(self):
        if CONFIG.addr2line is None:
            self.skipTest("no addr2line given")
        wrapper = [] if is_windows_program() else ["setarch", "-R"]
        report = self.write("error.txt", self.run_program(wrapper=wrapper).stdout)
        resolved = subprocess.run([sys.executable, self.SCRIPT, "--addr2line", CONFIG.addr2line,
                                   CONFIG.program, report], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, check=True, timeout=60).stdout
        first_trace = resolved.split(b"  Stack trace:\n")[1].split(b"\n")
        expected = [b"      FavLoadFromFile at vantrel.cpp:%d" % source_line('throw Exception("File: '),
                    b"      TestUTF8String at vantrel.cpp:%d"
                    % source_line('FavLoadFromFile("invaliduft8.txt"'),
                    b"      main at vantrel.cpp:%d" % source_line("  TestUTF8String();")]
        self.assertEqual(first_trace[1:6:2], expected, resolved.decode("latin-1"))

    def test_report_without_call_traces_comes_back_unchanged(self):
        # A clean run's report: no address to place, even for a position-independent build.
        if CONFIG.addr2line is None:
            self.skipTest("no addr2line given")
        text = (b"vantrel \r\nHeap dump by heaptrc unit\r\n"
                b"4 memory blocks allocated : 1048879/1048880\r\n0 unfreed memory blocks : 0\r\n")
        completed = subprocess.run([sys.executable, self.SCRIPT, "--addr2line", CONFIG.addr2line,
                                    CONFIG.program, self.write("heaptrc.trc", text)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (0, text.replace(b"\r\n", b"\n"), b""))


def groups():
    """The groups of cases: every test class of this file, in its order."""
    return [value for value in globals().values()
            if isinstance(value, type) and issubclass(value, unittest.TestCase)
            and value.__module__ == __name__ and value is not ProgramTest]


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
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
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
    CONFIG.full_sweep = options.full_sweep or os.environ.get("VANTREL_FULL_SWEEP") == "1"
    return run_cases(rest)


if __name__ == "__main__":
    sys.exit(main())
