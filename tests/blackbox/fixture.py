"""What every group of black-box cases shares: the run's configuration (set by
run_blackbox.py from its options), the system's fixed texts (written here only: prompt, messages,
report lines), ProgramTest, which runs the program in a fresh directory, the wine user for
permission cases, and the checks of call traces and error reports that several groups make."""

import argparse
import atexit
import hashlib
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest


CONFIG = argparse.Namespace(program=None, launcher=[], address_digits=16, hold_file=None,
                            source=None, large_inputs=False, large_input_dir=None,
                            addr2line=None, crash_program=None, pipe_ends=None,
                            fault_program=None, failing_malloc=None, full_sweep=False,
                            build_dir=None, cmake=None, cpack=None, checker=None)
# The system's own texts, as the program and its platform write them.
PROMPT_LINE = b"Press any key to exit and check heaptrc.trc file for leaks."
PROMPT = PROMPT_LINE + b"\r\n"
OK_RUN = b"\r\nOK\r\n" + PROMPT
NOT_OK_RUN = b"\r\nNotOK\r\n" + PROMPT
UNABLE_TO_OPEN_NAMED = b'[heaptrc] Unable to open "%s", writing output to stderr instead.\r\n'
UNABLE_TO_OPEN = UNABLE_TO_OPEN_NAMED % b".\\heaptrc.trc"
UNABLE_TO_WRITE = b'[heaptrc] Unable to write ".\\heaptrc.trc", writing output to stderr instead.\r\n'
HEAP_DUMP = b"Heap dump by heaptrc unit\r\n"  # the first line of the final heap report
ALL_BLOCKS_RELEASED = b"\r\n0 unfreed memory blocks : 0\r\n"
UNFREED_BLOCKS_LEFT = rb"\r\n[1-9]\d* unfreed memory blocks : [1-9]"  # a pattern: some were not
MISSING_FILE = b'File: "invaliduft8.txt" does not exists!'  # a run without its input
# The escaped error of a standard handle that is missing, as its report's first lines name it.
INVALID_HANDLE_ERROR = b"  Sender=EInOutError\r\n  Exception=Invalid file handle\r\n"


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


def windows_path(path):
    """The path as a Windows program under wine sees it: drive Z: is the root."""
    return "Z:" + path.replace("/", "\\")


def wine_failed_to_start(completed):
    """Wine, busy with many programs at once, now and then fails to start one at all: the run
    never reached the program, and is made again."""
    return completed.returncode == 1 and b"ShellExecuteEx failed" in (completed.stdout or b"")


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
        for _ in range(3):
            if isinstance(stdin, bytes):
                completed = subprocess.run(command, input=stdin, stdout=stdout, env=environment,
                                           stderr=subprocess.PIPE, cwd=self.directory,
                                           timeout=120, preexec_fn=preexec_fn)
            else:
                completed = subprocess.run(command, stdin=stdin, stdout=stdout, env=environment,
                                           stderr=subprocess.PIPE, cwd=self.directory,
                                           timeout=120, preexec_fn=preexec_fn)
            # Only a standard input given as bytes can be given again.
            if not (isinstance(stdin, bytes) and wine_failed_to_start(completed)):
                break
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
        self.assertTrue(run.stderr.startswith(UNABLE_TO_OPEN + HEAP_DUMP),
                        run.stderr)
        self.assertIn(ALL_BLOCKS_RELEASED, run.stderr)
        self.assertEqual(run.report, old_report)

    def assert_clean_report(self, report, first_line_args=b""):
        self.assertIsNotNone(report)
        first, rest = report.split(b"\r\n", 1)
        self.assertTrue(first.endswith(b"vantrel" + (b".exe" if is_windows_program() else b"")
                                       + b" " + first_line_args), first)
        self.assertTrue(rest.startswith(HEAP_DUMP), report)
        self.assertIn(ALL_BLOCKS_RELEASED, report)
        self.assertNotIn(b"Should be : ", report)
        self.assertTrue(report.endswith(b"\r\n"))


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


def unprivileged_user():
    """The user to run as when a test needs file permissions to bind: when running as root (root
    passes every permission check), nobody for the Linux builds and the wine user for the Windows
    builds; else the current user, whose own wine prefix the build's is."""
    if os.geteuid() != 0:
        return None
    if shutil.which("setpriv") is None:
        raise unittest.SkipTest("needs setpriv to drop root")
    return WineUser.get() if is_windows_program() else 65534


def user_for_file_modes():
    """The user for a case whose file modes must bind (unprivileged_user); a Windows program runs
    as another user only with a wine prefix of that user's own."""
    user = unprivileged_user()
    if is_windows_program() and isinstance(user, int):
        raise unittest.SkipTest("needs a user with a wine prefix of its own")
    return user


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


def skip_unless_linux_program(test):
    if is_windows_program() or CONFIG.launcher:
        test.skipTest("a case of the native Linux builds")


def is_sanitized_program():
    with open(CONFIG.program, "rb") as f:
        return b"__asan_init" in f.read()
