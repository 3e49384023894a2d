"""The heap report file and the other files the platform appends to: an old report replaced,
kept or appended to, the report on standard error when its file cannot take it, links and
Windows sharing, and the kinds of file (FIFOs, devices, sockets, directories, long names) that a
report, a HEAPTRC log= file and the error hook's log meet."""

import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile

from fixture import (ALL_BLOCKS_RELEASED, CONFIG, HEAP_DUMP, MISSING_FILE, OK_RUN, ProgramTest,
                     Run, UNABLE_TO_OPEN_NAMED, UNABLE_TO_WRITE, as_user, assert_file_not_open,
                     files_cannot_grow, is_windows_program, launcher_ready, parse_error_report,
                     program_environment, runtime_report_pattern, skip_unless_linux_program,
                     unprivileged_user, windows_path)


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

    def test_program_path_through_links(self):
        """The first line names the program file itself, however the name it was started by
        reaches it: through a link to its folder or to it (absolute or relative), with "." and
        ".." and doubled slashes on the way, or by a name relative to the current directory."""
        skip_unless_linux_program(self)
        program = os.path.realpath(CONFIG.program)
        links = os.path.join(self.directory, "links")
        os.makedirs(os.path.join(links, "sub"))
        os.symlink(os.path.dirname(program), os.path.join(links, "folder"))
        os.symlink(os.path.join("..", "folder", os.path.basename(program)),
                   os.path.join(links, "sub", "relative"))
        os.symlink(os.path.join(links, "sub", "relative"), os.path.join(links, "absolute"))
        starts = [os.path.join(links, "folder", os.path.basename(program)),
                  os.path.join(links, "sub", "relative"),
                  os.path.join(links, "absolute"),
                  os.path.join(links, "sub", "..", "folder", ".", os.path.basename(program)),
                  os.path.join(links, "folder", "..", os.path.basename(os.path.dirname(program)),
                               os.path.basename(program)),
                  "/" + os.path.join(links, "folder").replace("/", "//") + "/"
                  + os.path.basename(program),
                  os.path.relpath(os.path.join(links, "absolute"), self.directory)]
        self.write("invaliduft8.txt", b"abc")
        for start in starts:
            with self.subTest(start):
                completed = subprocess.run([start, "arg"], input=b"\n", stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, cwd=self.directory,
                                           env=program_environment({}), timeout=120)
                run = Run(completed, self.directory)
                self.assertEqual((run.stdout, run.status), (OK_RUN, 0))
                self.assertTrue(run.report.startswith(program.encode() + b" arg \r\n"),
                                run.report[:200])

    def test_directory_named_like_the_report_sends_it_to_standard_error(self):
        self.write("invaliduft8.txt", b"abc")
        os.mkdir(os.path.join(self.directory, "heaptrc.trc"))
        self.assert_report_on_standard_error(self.run_program(), None)  # the directory stays

    def test_old_report_that_cannot_be_deleted_is_appended_to(self):
        self.write("invaliduft8.txt", b"abc")
        old = self.write("heaptrc.trc", b"old report\r\n")
        os.chmod(old, 0o666)
        os.chmod(self.directory, 0o555)  # nothing in it can be deleted
        run = self.run_program(user=unprivileged_user())
        self.assertEqual(run.stdout, OK_RUN)
        self.assertEqual(run.status, 0)
        self.assertTrue(run.report.startswith(b"old report\r\n"), run.report)
        self.assertIn(b"\r\n" + HEAP_DUMP, run.report)

    def test_read_only_old_report_stays_and_the_report_goes_to_standard_error(self):
        """A read-only report is not deleted, also where its folder would let it go (POSIX
        deletes a file whatever its mode; Windows keeps a read-only one)."""
        for folder_mode in (0o555, 0o777):
            with self.subTest(folder=oct(folder_mode)):
                os.chmod(self.directory, 0o777)
                self.write("invaliduft8.txt", b"abc")
                old = self.write("heaptrc.trc", b"old report\r\n")
                os.chmod(old, 0o444)
                os.chmod(self.directory, folder_mode)
                run = self.run_program(user=unprivileged_user())
                self.assert_report_on_standard_error(run, b"old report\r\n")
                os.chmod(self.directory, 0o777)
                os.remove(old)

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
            + re.escape(HEAP_DUMP) + rb".*" + re.escape(ALL_BLOCKS_RELEASED), re.S))
        self.assertEqual(run.report, b"")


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
