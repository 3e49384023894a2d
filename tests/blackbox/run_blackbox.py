#!/usr/bin/env python3
"""Black-box tests: run the built program in a fresh directory with a chosen input file, standard
input and arguments, and check standard output byte for byte, standard error, the exit status and
the heap report file.

  run_blackbox.py --program PATH [--launcher "CMD ..."] [--address-digits 16] [unittest options]

The launcher (for example a wine wrapper) is put in front of the program."""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

CONFIG = argparse.Namespace(program=None, launcher=[], address_digits=16, hold_file=None,
                            source=None, large_inputs=False, large_input_dir=None)

PROMPT = b"Press any key to exit and check heaptrc.trc file for leaks.\r\n"
OK_RUN = b"\r\nOK\r\n" + PROMPT
NOT_OK_RUN = b"\r\nNotOK\r\n" + PROMPT
UNABLE_TO_OPEN = b'[heaptrc] Unable to open ".\\heaptrc.trc", writing output to stderr instead.\r\n'


def is_windows_program():
    return CONFIG.program.endswith(".exe")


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

    def run_program(self, stdin=b"\n", args=(), stdout=subprocess.PIPE, user=None,
                    preexec_fn=None):
        command = CONFIG.launcher + [CONFIG.program, *args]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] + command
        if isinstance(stdin, bytes):
            completed = subprocess.run(command, input=stdin, stdout=stdout,
                                       stderr=subprocess.PIPE, cwd=self.directory, timeout=120,
                                       preexec_fn=preexec_fn)
        else:
            completed = subprocess.run(command, stdin=stdin, stdout=stdout,
                                       stderr=subprocess.PIPE, cwd=self.directory, timeout=120,
                                       preexec_fn=preexec_fn)
        return Run(completed, self.directory)

    def assert_report_on_standard_error(self, run, old_report):
        """A normal run whose report could not go to its file: the notice and the report are on
        standard error, and the file holds what it held before."""
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assertTrue(run.stderr.startswith(UNABLE_TO_OPEN), run.stderr)
        self.assertIn(b"\r\nHeap dump by heaptrc unit\r\n", run.stderr)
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
        ]
        for why, content, expected in cases:
            with self.subTest(why):
                self.write("invaliduft8.txt", content)
                run = self.run_program()
                self.assertEqual(run.stdout, expected)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 0)
                self.assert_clean_report(run.report)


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
        for why, content, left in [("LF lines", b"one\ntwo\nthree\n", b"two\nthree\n"),
                                   ("CR LF lines", b"one\r\ntwo\r\n", b"two\r\n"),
                                   ("CR lines", b"one\rtwo\r", b"two\r")]:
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

    def test_unreadable_input_file_reports_the_real_cause(self):
        if is_windows_program():
            self.skipTest("file modes do not apply")
        self.write("invaliduft8.txt", b"abc")
        os.chmod(os.path.join(self.directory, "invaliduft8.txt"), 0)
        user = None
        if os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("needs setpriv to drop root")
            user = 65534
        run = self.run_program(user=user)
        parse_error_report(self, run.stdout, b"EInOutError", b"Access denied")
        self.assertEqual(run.status, 203)


def unprivileged_user():
    """The user to run as when a test needs file permissions to bind: nobody when running as
    root (root passes every permission check), else the current user."""
    if os.geteuid() != 0:
        return None
    if shutil.which("setpriv") is None:
        raise unittest.SkipTest("needs setpriv to drop root")
    return 65534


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
                                   cwd=self.directory, timeout=120, preexec_fn=lambda: os.close(0))
        run = Run(completed, self.directory)
        # The verdict and prompt come out; the failed read is reported like any escaped error.
        self.assertTrue(run.stdout.startswith(OK_RUN), run.stdout)
        self.assertIn(b"  Sender=EInOutError\r\n  Exception=Invalid file handle\r\n", run.stdout)
        self.assertEqual(run.status, 203)

    def test_old_report_that_cannot_be_deleted_is_appended_to(self):
        if is_windows_program():
            self.skipTest("directory permissions do not apply")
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
        if is_windows_program():
            self.skipTest("directory permissions do not apply")
        self.write("invaliduft8.txt", b"abc")
        old = self.write("heaptrc.trc", b"old report\r\n")
        os.chmod(old, 0o444)
        os.chmod(self.directory, 0o555)
        run = self.run_program(user=unprivileged_user())
        self.assert_report_on_standard_error(run, b"old report\r\n")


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
        self.check(chunk, (1 << 30) // len(chunk), OK_RUN, 2.1)

    def test_ten_million_short_lines(self):
        self.check(b"a line of 24 bytes.....\n" * 10000, 1000, NOT_OK_RUN, 2.5)


class LargeInputs32(ProgramTest):
    """The 32-bit builds on texts that need most of their 4 GiB of address space (the i386
    Windows build is large-address-aware), or more than a text can hold."""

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

    def test_valid_line_beyond_half_the_address_space(self):
        # The text and the routine's copy of it at once: 2.4 GiB for a 1.2 GiB line. Under wine
        # the 4 GiB of a large-address-aware program lie in pieces (its own libraries sit in the
        # middle), of which only one holds more than 1 GiB: there the line is 0.9 GiB, which takes
        # 1.9 GiB with the loader's room and still needs more than the 2 GiB of a program that is
        # not large-address-aware.
        size = int((0.9 if is_windows_program() else 1.2) * (1 << 30))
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

    def hold(self, mode, name):
        """Starts the helper holding `name` open; returns it once the file is open."""
        holder = subprocess.Popen(
            CONFIG.launcher + [CONFIG.hold_file, mode, windows_path(os.path.join(self.directory, name))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 60)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        return holder

    def test_input_file_held_open_for_writing(self):
        self.write("invaliduft8.txt", b"abc")
        self.hold("write", "invaliduft8.txt")
        run = self.run_program()
        parse_error_report(self, run.stdout, b"EInOutError", b"Access denied")
        self.assertEqual(run.status, 203)

    def test_report_file_open_elsewhere_without_write_sharing(self):
        self.write("invaliduft8.txt", b"abc")
        self.write("heaptrc.trc", b"old report\r\n")
        self.hold("read", "heaptrc.trc")
        self.assert_report_on_standard_error(self.run_program(), b"old report\r\n")

    def test_program_started_by_a_backslash_path(self):
        self.write("invaliduft8.txt", b"abc")
        completed = subprocess.run(CONFIG.launcher + [windows_path(CONFIG.program)], input=b"\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.directory, timeout=120)
        run = Run(completed, self.directory)
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assert_clean_report(run.report)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--address-digits", type=int, default=16)
    parser.add_argument("--hold-file")
    parser.add_argument("--large-inputs", action="store_true")
    parser.add_argument("--large-input-dir", help="where the large inputs are written")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "src", "vantrel.cpp"))
    options, rest = parser.parse_known_args()
    CONFIG.program = os.path.abspath(options.program)
    CONFIG.launcher = shlex.split(options.launcher)
    CONFIG.address_digits = options.address_digits
    CONFIG.hold_file = options.hold_file
    CONFIG.source = options.source
    CONFIG.large_inputs = options.large_inputs
    CONFIG.large_input_dir = options.large_input_dir
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
