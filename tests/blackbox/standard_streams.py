"""The closing wait and the standard streams: what the wait takes from each kind of input
(files, pipes, FIFOs, sockets, many runs at once), and standard descriptors that are closed,
broken or non-blocking."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from fixture import (CONFIG, HEAP_DUMP, INVALID_HANDLE_ERROR, OK_RUN, PROMPT_LINE, ProgramTest,
                     Run, UNFREED_BLOCKS_LEFT, is_windows_program, launcher_ready,
                     program_environment, skip_unless_linux_program, wait_until_waiting,
                     windows_path, wine_failed_to_start)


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


class StandardStreamFaults(ProgramTest):
    """A standard stream that breaks on every build: output to a pipe without a reader, and input
    closed before the start."""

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
        self.assertRegex(run.report, UNFREED_BLOCKS_LEFT)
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
        self.assertIn(INVALID_HANDLE_ERROR, run.stdout)
        self.assertEqual(run.status, 203)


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
        self.assertTrue(rest.startswith(HEAP_DUMP),
                        "nothing of the dialogue before the report")
        self.assertNotIn(PROMPT_LINE, run.report)
        # The first line of the dialogue fails; its error object is never released.
        self.assertRegex(run.report, UNFREED_BLOCKS_LEFT)
        self.assertIn(b"Invalid file handle", run.report)
        self.assert_no_file_took_a_standard_descriptor(files, None)

    REPORT_KINDS = ("a file", "a directory, so that the report cannot be opened")

    def place_report(self, report):
        """Leaves the report a file, or puts a directory in its place (one of REPORT_KINDS)."""
        if report != self.REPORT_KINDS[0]:
            os.remove(os.path.join(self.directory, "heaptrc.trc"))
            os.mkdir(os.path.join(self.directory, "heaptrc.trc"))

    def test_standard_input_closed(self):
        for report in self.REPORT_KINDS:
            with self.subTest(report):
                self.place_report(report)
                run, files = self.run_without(0)
                self.assertTrue(run.stdout.startswith(OK_RUN), run.stdout)
                self.assertIn(INVALID_HANDLE_ERROR, run.stdout)
                self.assertEqual(run.status, 203)
                self.assert_no_file_took_a_standard_descriptor(files, 1)

    def test_standard_error_closed(self):
        for report in self.REPORT_KINDS:
            with self.subTest(report):
                self.place_report(report)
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
        self.assertIn(b"OK\n" + PROMPT_LINE, screen)
        subprocess.run(tmux + ["send-keys", "-t", "wait", "Enter"], env=environment, check=True,
                       timeout=60)
        deadline = time.monotonic() + 60
        while not os.path.exists(status_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(status_path) as f:
            self.assertEqual(f.read(), "0 True", "exit status, and the terminal still non-blocking")
        with open(os.path.join(self.directory, "heaptrc.trc"), "rb") as f:
            self.assert_clean_report(f.read())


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

    def test_datagram_socket(self):
        """A datagram socket: each read takes a whole message, so the wait takes the messages its
        line lies in, whole, and leaves the later ones; a message that begins with byte 26 is
        left too."""
        skip_unless_linux_program(self)
        cases = [  # messages sent, what is left unread
            ([b"ab\n", b"rest\n"], [b"rest\n"]),
            ([b"a", b"b\r\nc", b"rest\n"], [b"rest\n"]),
            ([b"x\r", b"y\n"], [b"y\n"]),
            ([b"\x1ay\n"], [b"\x1ay\n"]),
        ]
        for messages, left in cases:
            with self.subTest(messages):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
                for message in messages:
                    ours.send(message)
                ours.close()  # with what was sent waiting, the end of the input after it
                with theirs:
                    run = self.run_program(stdin=theirs.fileno())
                    got = []
                    theirs.setblocking(False)
                    while True:
                        try:
                            message = theirs.recv(1 << 16)
                        except BlockingIOError:
                            break
                        if not message:
                            break
                        got.append(message)
                self.assertEqual((run.stdout, run.status), (OK_RUN, 0))
                self.assertEqual(got, left)


class PipeWaitUnderLoad(ProgramTest):
    """Many runs at once, each with a pipe on standard input, must all end with the verdict and
    the line taken: in the Windows builds both a Unix pipe (read a byte at a time under wine) and
    a Windows pipe (peeked at, through the helper). VANTREL_PIPE_STRESS_RUNS sets the number of
    runs of each kind (24 by default, 1000 for a stress run by hand), eight at a time."""

    AT_ONCE = 8
    INPUT = b"\nrest\n"

    def setUp(self):
        super().setUp()
        self.runs = int(os.environ.get("VANTREL_PIPE_STRESS_RUNS", "24"))

    def one_run(self, number, windows_pipe):
        """Returns what is wrong with run `number`, or None."""
        directory = os.path.join(self.directory, "run-%d" % number)
        os.mkdir(directory)
        with open(os.path.join(directory, "invaliduft8.txt"), "wb") as f:
            f.write(b"abc")
        left = os.path.join(directory, "left")
        if windows_pipe:
            command = CONFIG.launcher + [CONFIG.pipe_ends, "input", windows_path(left),
                                         windows_path(CONFIG.program)]
        else:
            command = CONFIG.launcher + [CONFIG.program]
        for _ in range(3):
            try:
                completed = subprocess.run(command, input=self.INPUT, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, cwd=directory, timeout=120,
                                           env=program_environment({}))
            except subprocess.TimeoutExpired:
                return "run %d did not end in 120 s" % number
            if not wine_failed_to_start(completed):
                break
        if (completed.stdout, completed.stderr, completed.returncode) != (OK_RUN, b"", 0):
            return "run %d: %r" % (number, (completed.stdout, completed.stderr[:200],
                                            completed.returncode))
        if windows_pipe:
            with open(left, "rb") as f:
                if f.read() != self.INPUT[1:]:
                    return "run %d took more than its line" % number
        shutil.rmtree(directory, ignore_errors=True)
        return None

    def stress(self, windows_pipe):
        launcher_ready()
        with ThreadPoolExecutor(max_workers=self.AT_ONCE) as pool:
            problems = [p for p in pool.map(lambda n: self.one_run(n, windows_pipe),
                                            range(self.runs)) if p]
        self.assertEqual(problems[:3], [], "%d of %d runs" % (len(problems), self.runs))

    def test_pipe(self):
        self.stress(windows_pipe=False)

    def test_windows_pipe(self):
        if not is_windows_program() or CONFIG.pipe_ends is None:
            self.skipTest("needs the Windows pipe helper")
        self.stress(windows_pipe=True)
