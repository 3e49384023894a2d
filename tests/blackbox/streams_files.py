"""The system's streams and files: closed, non-blocking and non-file standard streams, links,
sharing, mount namespaces and the kinds of file the platform appends to."""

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

from fixture import (CONFIG, MISSING_FILE, NOT_OK_RUN, OK_RUN, ProgramTest, Run, UNABLE_TO_OPEN_NAMED,
                     UNABLE_TO_WRITE, WAIT_CASES, as_user, assert_file_not_open,
                     expected_missing_file_trace, files_cannot_grow, is_sanitized_program,
                     is_windows_program, launcher_ready, named_part, parse_error_report,
                     program_environment, runtime_report_pattern, skip_unless_linux_program,
                     unprivileged_user, windows_path, wine_failed_to_start)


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
                                           MISSING_FILE)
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

    NOTICE = UNABLE_TO_OPEN_NAMED
    MISSING = MISSING_FILE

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


class InputFifo(ProgramTest):
    """A FIFO named like the input file opens without waiting for a writer: without one it reads
    as empty; with one, its reads wait for what the writer sends until it closes its end."""

    def setUp(self):
        skip_unless_linux_program(self)
        super().setUp()
        self.fifo = os.path.join(self.directory, "invaliduft8.txt")
        os.mkfifo(self.fifo)

    def test_without_a_writer(self):
        completed = subprocess.run([CONFIG.program], input=b"\n", stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.directory, timeout=60,
                                   env=program_environment({}))
        run = Run(completed, self.directory)
        self.assertEqual((run.stdout, run.stderr, run.status), (OK_RUN, b"", 0))

    def test_with_a_writer(self):
        holder = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer open
        writer = os.open(self.fifo, os.O_WRONLY)
        os.write(writer, b"first")
        os.close(holder)  # what was written stays while the writer holds its end
        process = subprocess.Popen([CONFIG.program], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=self.directory, env=program_environment({}))
        try:
            wait_until_waiting(self, process.pid)  # reading the FIFO, which has more to come
            os.write(writer, b" line\nsecond line")
        finally:
            os.close(writer)
        stdout, stderr = process.communicate(b"\n", timeout=60)
        self.assertEqual((stdout, stderr, process.returncode), (NOT_OK_RUN, b"", 0))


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
