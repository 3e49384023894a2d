#!/usr/bin/env python3
"""Black-box tests: run the built program in a fresh directory with a chosen input file, standard
input and arguments, and check standard output byte for byte, standard error, the exit status and
the heap report file.

  run_blackbox.py --program PATH [--launcher "CMD ..."] [--address-digits 16] [unittest options]

The launcher (for example a wine wrapper) is put in front of the program."""

import argparse
import atexit
import hashlib
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

CONFIG = argparse.Namespace(program=None, launcher=[], address_digits=16, hold_file=None,
                            source=None, large_inputs=False)

PROMPT = b"Press any key to exit and check heaptrc.trc file for leaks.\r\n"
OK_RUN = b"\r\nOK\r\n" + PROMPT
NOT_OK_RUN = b"\r\nNotOK\r\n" + PROMPT
UNABLE_TO_OPEN = b'[heaptrc] Unable to open ".\\heaptrc.trc", writing output to stderr instead.\r\n'
UNABLE_TO_WRITE = b'[heaptrc] Unable to write ".\\heaptrc.trc", writing output to stderr instead.\r\n'


def is_windows_program():
    return CONFIG.program.endswith(".exe")


class WineUser:
    """An unprivileged user with a wine prefix of its own. Wine run as root opens a read-only file
    for writing, and a prefix serves only the user who owns it; so the Windows builds' permission
    and sharing cases run as this user, created when missing. One prefix per build tree's prefix,
    so that separate trees never share a wine server."""

    NAME = "vantrel-wine"
    _instance = None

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
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="vantrel-bb-")
        os.chmod(self.directory, 0o777)

    def tearDown(self):
        os.chmod(self.directory, 0o777)
        shutil.rmtree(self.directory, ignore_errors=True)

    def write(self, name, content):
        with open(os.path.join(self.directory, name), "wb") as f:
            f.write(content)
        return os.path.join(self.directory, name)

    def run_program(self, stdin=b"\n", args=(), stdout=subprocess.PIPE, user=None):
        command = CONFIG.launcher + [CONFIG.program, *args]
        if user is not None:
            command = as_user(user, command)
        if isinstance(stdin, bytes):
            completed = subprocess.run(command, input=stdin, stdout=stdout,
                                       stderr=subprocess.PIPE, cwd=self.directory, timeout=120)
        else:
            completed = subprocess.run(command, stdin=stdin, stdout=stdout,
                                       stderr=subprocess.PIPE, cwd=self.directory, timeout=120)
        return Run(completed, self.directory)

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


def parse_error_report(test, stdout, class_name, message):
    """Checks the whole escaped-error report and returns its call-trace lines."""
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
    if CONFIG.address_digits == 8:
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
        self.write("invaliduft8.txt", b"abc")
        os.chmod(os.path.join(self.directory, "invaliduft8.txt"), 0)
        run = self.run_program(user=unprivileged_user())
        parse_error_report(self, run.stdout, b"EInOutError", b"Access denied")
        self.assertEqual(run.status, 203)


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
                                   cwd=self.directory, timeout=120, preexec_fn=lambda: os.close(0))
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

    def test_report_written_to_a_full_device(self):
        """Every write to the report file fails with "disk full": after the notice, the command
        line and the final report reach standard error, and the run ends as it would."""
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        self.write("invaliduft8.txt", b"abc")
        node = os.path.join(self.directory, "heaptrc.trc")
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 7))  # what /dev/full is
        os.chmod(node, 0o666)
        os.chmod(self.directory, 0o555)  # the node cannot be deleted, so the report goes into it
        run = self.run_program(args=["arg"], user=unprivileged_user())
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assertRegex(run.stderr, re.compile(
            re.escape(UNABLE_TO_WRITE) + rb"[^\r\n]*vantrel(\.exe)? arg \r\n"
            rb"Heap dump by heaptrc unit\r\n.*\r\n0 unfreed memory blocks : 0\r\n", re.S))


class LargeInputs(ProgramTest):
    """Large inputs: the verdict, and the peak memory against the file's size."""

    def setUp(self):
        if not CONFIG.large_inputs:
            self.skipTest("large inputs are checked with --large-inputs")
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
        parse_error_report(self, run.stdout, b"EInOutError", b"Access denied")
        self.assertEqual(run.status, 203)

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--address-digits", type=int, default=16)
    parser.add_argument("--hold-file")
    parser.add_argument("--large-inputs", action="store_true")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "src", "vantrel.cpp"))
    options, rest = parser.parse_known_args()
    CONFIG.program = os.path.abspath(options.program)
    CONFIG.launcher = shlex.split(options.launcher)
    CONFIG.address_digits = options.address_digits
    CONFIG.hold_file = options.hold_file
    CONFIG.source = options.source
    CONFIG.large_inputs = options.large_inputs
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
