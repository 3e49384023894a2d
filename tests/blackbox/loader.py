"""The loader and its input file: where its input/output checks land in the call traces of the
32-bit builds, an input FIFO, and the program in file systems as containers have them."""

import os
import shutil
import subprocess
import sys
import textwrap

from fixture import (CONFIG, MISSING_FILE, NOT_OK_RUN, OK_RUN, ProgramTest, Run,
                     expected_missing_file_trace, is_sanitized_program, is_windows_program,
                     named_part, parse_error_report, program_environment,
                     skip_unless_linux_program, source_line, user_for_file_modes,
                     wait_until_waiting)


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
        traces name its routines, also where /proc is missing: the name the system started it by,
        its links resolved, or else the path it was started with, made absolute (by a relative
        path, or by a name found on PATH)."""
        if is_sanitized_program():
            self.skipTest("the sanitizers' run-time needs /proc itself")
        directory = os.path.dirname(CONFIG.program)
        # Started through a link to its folder with a first argument that names nothing: only the
        # name the system started it by (its links resolved) leads to the program file.
        link = os.path.join(self.directory, "folder")
        os.symlink(directory, link)
        exec_as_nothing = "import os, sys; os.execv(sys.argv[1], ['nothing'] + sys.argv[2:])"
        starts = [("a relative path", [os.path.relpath(CONFIG.program, self.directory)], {}),
                  ("a name found on PATH", [os.path.basename(CONFIG.program)],
                   {"PATH": "/nonexistent:" + directory + ":" + os.environ.get("PATH", "/bin")}),
                  ("a link, with a first argument that names nothing",
                   [sys.executable, "-c", exec_as_nothing,
                    os.path.join(link, os.path.basename(CONFIG.program))], {})]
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
