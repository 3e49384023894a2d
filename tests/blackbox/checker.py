"""vantrel-check, the checker: its verdict lines and statuses, its options, standard input, files
it cannot read, a FIFO, the README's examples, and a gigabyte line and a stream past 4 GiB in
bounded memory. The checker writes no report and waits for nothing."""

import errno
import os
import shutil
import subprocess
import threading
import time

from fixture import CONFIG, ProgramTest, is_windows_program, user_for_file_modes

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
OK_FILE = b"caf\xc3\xa9 \xe2\x82\xac"
BAD_FILE = b"a\xffb"
TWO_LINES = b"one\ntwo\n"
BAD_LINE = (b"bad.txt: NotOK: line 1, column 2, byte 1: byte 0xFF: the routine writes a space for "
            b"it: a lead byte the routine does not accept: 0xF8-0xFF begin no sequence\n")
TWO_LINES_LINE = (b"two.txt: NotOK: line 1, column 4, byte 3: line end: the loader joins the lines "
                  b"with CR LF, which the routine writes as \"#13#10\"\n")
USAGE = b"Usage: vantrel-check [-q | -l [-i] | -v | --result] [FILE]...\n"


class CheckerRuns:
    """Runs the checker in the test's directory, beside four small files (a ProgramTest mixin,
    so that it is no group of its own)."""

    def setUp(self):
        if CONFIG.checker is None:
            self.skipTest("the checker is named with --checker")
        super().setUp()
        self.write("ok.txt", OK_FILE)
        self.write("bad.txt", BAD_FILE)
        self.write("two.txt", TWO_LINES)
        self.write("leading.txt", b"\n\n\nabc\n")

    def run_checker(self, *args, stdin=b"", user=None):
        command = CONFIG.launcher + [CONFIG.checker, *args]
        if user is not None:
            from fixture import as_user
            command = as_user(user, command)
        completed = subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.directory, timeout=120)
        self.assertFalse(os.path.exists(os.path.join(self.directory, "heaptrc.trc")),
                         "the checker writes no report")
        return completed


class CheckerOptions(CheckerRuns, ProgramTest):
    """Each option's output and status, as command-line checkers have them."""

    CASES = [
        # why, arguments, standard output, status
        ("a line per file; 1 when any is NotOK", ["ok.txt", "bad.txt", "two.txt"],
         b"ok.txt: OK\n" + BAD_LINE + TWO_LINES_LINE, 1),
        ("0 when every file is OK", ["ok.txt", "ok.txt"], b"ok.txt: OK\nok.txt: OK\n", 0),
        ("the empty lines at the start are dropped", ["leading.txt"], b"leading.txt: OK\n", 0),
        ("-q: the status only", ["-q", "ok.txt", "bad.txt"], b"", 1),
        ("--quiet", ["--quiet", "ok.txt"], b"", 0),
        ("-l: the NotOK files' names", ["-l", "ok.txt", "bad.txt", "two.txt"],
         b"bad.txt\ntwo.txt\n", 1),
        ("-l -i: the OK files' names", ["-l", "-i", "ok.txt", "bad.txt"], b"ok.txt\n", 1),
        ("-li, clustered, long forms", ["--list", "--invert", "bad.txt"], b"", 1),
        ("-i implies -l", ["-i", "ok.txt", "bad.txt"], b"ok.txt\n", 1),
        ("--result: the routine's result, byte for byte", ["--result", "two.txt"],
         b"one#13#10two", 1),
        ("--result of a bad byte", ["--result", "bad.txt"], b"a b", 1),
        ("--result of an OK file", ["--result", "ok.txt"], OK_FILE, 0),
        ("-- ends the options", ["--", "ok.txt"], b"ok.txt: OK\n", 0),
        ("-q wins over --result", ["-q", "--result", "bad.txt"], b"", 1),
        ("--result wins over -l", ["--result", "-l", "bad.txt"], b"a b", 1),
        ("-l wins over -v", ["-lv", "ok.txt", "bad.txt"], b"bad.txt\n", 1),
    ]

    def test_options(self):
        for why, args, stdout, status in self.CASES:
            with self.subTest(why):
                run = self.run_checker(*args)
                self.assertEqual(run.stdout, stdout)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.returncode, status)

    def test_verbose_lines(self):
        self.write("mixed.txt", b"ab\tc\r\nx\xc3\x00\xe0\x80\n")
        run = self.run_checker("-v", "mixed.txt")
        self.assertEqual(run.stdout, (
            b"mixed.txt: NotOK: line 1, column 3, byte 2: control byte 0x09: the routine writes "
            b"it as \"#9\"\n"
            b"  places: 1 line end, 1 NUL, 1 control byte, 3 bad bytes\n"
            b"  NUL cut: at line 2, column 3, byte 8; the result keeps the 8 bytes of the text "
            b"before it\n"
            b"  loaded text: 11 bytes; the routine's result: 13 bytes\n"
            b"  around the place, as the routine gets the text:\n"
            b"    61 62 09 63 0D 0A 78 C3 00 E0\n"
            b"    a  b  .  c  .  .  x  .  .  .\n"
            b"          ^^\n"))
        self.assertEqual(run.returncode, 1)

    def test_help_and_version(self):
        run = self.run_checker("--help")
        self.assertTrue(run.stdout.startswith(b"Usage: vantrel-check [OPTION]... [FILE]...\n"))
        self.assertIn(b"  -v, --verbose", run.stdout)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(self.run_checker("-h").stdout, run.stdout)
        run = self.run_checker("--version")
        self.assertRegex(run.stdout, rb"^vantrel-check 1\.0 \(commit ([0-9a-f]{4,}|unknown)\)\n$")
        self.assertEqual(run.returncode, 0)

    def test_bad_options(self):
        for args, problem in [(["-x", "ok.txt"], b"unknown option '-x'"),
                              (["--frobnicate"], b"unknown option '--frobnicate'"),
                              (["--result", "ok.txt", "bad.txt"], b"--result takes one file")]:
            with self.subTest(args):
                run = self.run_checker(*args)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr, b"vantrel-check: " + problem + b"\n" + USAGE)
                self.assertEqual(run.returncode, 2)


class CheckerOutputErrors(CheckerRuns, ProgramTest):
    """Standard output that takes nothing (a full device, or closed): the first failed write is
    told on standard error and the status is 2, whatever the verdicts."""

    CASES = [
        # why, arguments
        ("verdict lines", ["ok.txt", "bad.txt"]),
        ("every file OK", ["ok.txt"]),
        ("--help", ["--help"]),
        ("--version", ["--version"]),
        ("--result", ["--result", "bad.txt"]),
    ]

    def run_closed(self, *args):
        """The checker started with its standard output closed (wine passes that on as an
        invalid handle)."""
        command = ["sh", "-c", 'exec "$@" >&-', "sh", *CONFIG.launcher, CONFIG.checker, *args]
        return subprocess.run(command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              cwd=self.directory, timeout=120)

    def test_full_output(self):
        with open("/dev/full", "wb") as full:
            for why, args in self.CASES:
                with self.subTest(why):
                    run = subprocess.run(CONFIG.launcher + [CONFIG.checker, *args],
                                         stdin=subprocess.DEVNULL, stdout=full,
                                         stderr=subprocess.PIPE, cwd=self.directory, timeout=120)
                    self.assertRegex(run.stderr, rb"^vantrel-check: write error: "
                                                 rb"(No space left on device|Disk full)\n$")
                    self.assertEqual(run.returncode, 2)

    def test_closed_output(self):
        for why, args in self.CASES:
            with self.subTest(why):
                run = self.run_closed(*args)
                self.assertRegex(run.stderr, rb"^vantrel-check: write error: "
                                             rb"(Bad file descriptor|Invalid handle)\n$")
                self.assertEqual(run.returncode, 2)
        run = self.run_closed("-q", "ok.txt")
        self.assertEqual((run.stderr, run.returncode), (b"", 0), "-q writes nothing")


class CheckerInputs(CheckerRuns, ProgramTest):
    """Standard input, files that cannot be read (the others are still checked; 2 wins), and a
    FIFO read as it comes."""

    def test_standard_input(self):
        for args in ([], ["-"]):
            with self.subTest(args):
                run = self.run_checker(*args, stdin=BAD_FILE)
                self.assertEqual(run.stdout, BAD_LINE.replace(b"bad.txt", b"(standard input)"))
                self.assertEqual(run.returncode, 1)
        run = self.run_checker("ok.txt", "-", stdin=b"")
        self.assertEqual(run.stdout, b"ok.txt: OK\n(standard input): OK\n")

    def test_files_that_cannot_be_read(self):
        os.mkdir(os.path.join(self.directory, "folder"))
        run = self.run_checker("missing.txt", "bad.txt", "folder", "ok.txt")
        self.assertEqual(run.stdout, BAD_LINE + b"ok.txt: OK\n")
        lines = run.stderr.split(b"\n")
        self.assertEqual(len(lines), 3, run.stderr)
        self.assertRegex(lines[0], rb"^vantrel-check: missing\.txt: (No such file or directory|"
                                   rb"File not found)$")
        self.assertRegex(lines[1], rb"^vantrel-check: folder: \S.*$")
        self.assertEqual(run.returncode, 2)

    def test_empty_name_is_no_file(self):
        run = self.run_checker("", "ok.txt", stdin=b"x\ty")
        self.assertEqual(run.stdout, b"ok.txt: OK\n")
        self.assertRegex(run.stderr, rb"^vantrel-check: : (No such file or directory|"
                                     rb"File not found|Path not found)\n$")
        self.assertEqual(run.returncode, 2)

    def test_file_without_read_access(self):
        user = user_for_file_modes()
        path = self.write("locked.txt", OK_FILE)
        os.chmod(path, 0)
        os.chmod(self.write("open.txt", OK_FILE), 0o644)
        run = self.run_checker("locked.txt", "open.txt", user=user)
        self.assertEqual(run.stdout, b"open.txt: OK\n")
        self.assertRegex(run.stderr, rb"^vantrel-check: locked\.txt: (Permission denied|"
                                     rb"Access denied|Access is denied)\n$")
        self.assertEqual(run.returncode, 2)

    def test_fifo(self):
        if is_windows_program():
            self.skipTest("a Unix FIFO is a Linux build's input")
        path = os.path.join(self.directory, "fifo")
        os.mkfifo(path)
        # The checker first; its writer opens once the checker holds the FIFO's reading end, which
        # a writer's open that does not wait tells (ENXIO while there is no reader).
        checker = subprocess.Popen([CONFIG.checker, "-v", "fifo"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.directory)
        while True:
            try:
                descriptor = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
            if checker.poll() is not None:
                checker.kill()
                self.fail("the checker ended before the FIFO's writer came: "
                          + repr(checker.stdout.read()))
            time.sleep(0.01)
        os.set_blocking(descriptor, True)
        with open(descriptor, "wb") as fifo:
            for piece in (b"first ", b"piece\xe2", b"\x82\xac", b" then\xc3"):
                fifo.write(piece)
                fifo.flush()
        stdout, _ = checker.communicate(timeout=120)
        run = subprocess.CompletedProcess(checker.args, checker.returncode, stdout)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stdout.startswith(
            b"fifo: NotOK: line 1, column 20, byte 19: byte 0xC3: the routine writes a space for "
            b"it: a sequence cut short"), run.stdout)
        self.assertIn(b"  loaded text: 20 bytes;", run.stdout)


class CheckerExamples(CheckerRuns, ProgramTest):
    """The README's section "Why NotOK?" shows the checker on the shipped examples as a current
    build prints them."""

    EXAMPLES = ["invaliduft8.txt", "two-lines/invaliduft8.txt", "tab/invaliduft8.txt",
                "bad-byte/invaliduft8.txt", "nul-byte/invaliduft8.txt", "cut-sequence/invaliduft8.txt"]

    def test_readme_shows_the_checker_output(self):
        shutil.copytree(os.path.join(ROOT, "examples"), os.path.join(self.directory, "examples"))
        names = ["examples/" + example for example in self.EXAMPLES]
        run = self.run_checker(*names)
        self.assertEqual(run.returncode, 1)
        with open(os.path.join(ROOT, "README.md"), "rb") as f:
            readme = f.read()
        shown = b"".join(b"    " + line + b"\n" for line in run.stdout.splitlines())
        self.assertIn(b"    $ vantrel-check " + b" ".join(n.encode() for n in names) + b"\n" +
                      shown, readme)
        run = self.run_checker("-v", "examples/bad-byte/invaliduft8.txt")
        self.assertIn(b"".join(b"    " + line + b"\n" for line in run.stdout.splitlines()), readme)


class CheckerLargeInputs(CheckerRuns, ProgramTest):
    """A line of 1.2 GiB and a stream past 4 GiB, in bounded memory, on every build."""

    LARGE = True
    PEAK = 64 << 20

    def setUp(self):
        if not CONFIG.large_inputs:
            self.skipTest("large inputs are checked with --large-inputs")
        self.SCRATCH = CONFIG.large_input_dir
        super().setUp()

    def run_measured(self, args, stdin=subprocess.DEVNULL, feed=None):
        """The checker's output and, for a Linux build, its peak memory."""
        child = subprocess.Popen(CONFIG.launcher + [CONFIG.checker, *args], stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 cwd=self.directory)
        if feed:
            feeder = threading.Thread(target=feed, args=(child.stdin,))
            feeder.start()
        stdout = child.stdout.read()
        child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        if feed:
            feeder.join()
        if not CONFIG.launcher:
            self.assertLessEqual(usage.ru_maxrss * 1024, self.PEAK,
                                 f"peak {usage.ru_maxrss >> 10} MiB")
        return stdout, os.waitstatus_to_exitcode(status)

    def test_long_line(self):
        size = 1200 << 20
        path = os.path.join(self.directory, "long.txt")
        with open(path, "wb") as f:
            chunk = "caf\u00e9 \u20ac ".encode() * 8192
            for _ in range(size // len(chunk)):
                f.write(chunk)
            f.write(b"\xff")
        offset = os.path.getsize(path) - 1
        for args in (["long.txt"], ["-v", "long.txt"]):
            with self.subTest(args):
                stdout, status = self.run_measured(args)
                self.assertTrue(stdout.startswith(
                    b"long.txt: NotOK: line 1, column %d, byte %d: byte 0xFF" % (offset + 1,
                                                                                 offset)), stdout)
                self.assertEqual(status, 1)

    def test_stream_past_4_gib(self):
        lines = b"a line of 32 bytes, valid UTF-8\n" * 32768  # 1 MiB
        count = 4200

        def feed(pipe):
            try:
                for _ in range(count):
                    pipe.write(lines)
                pipe.write(b"last\tline")
            finally:
                pipe.close()

        stdout, status = self.run_measured(["-v"], stdin=subprocess.PIPE, feed=feed)
        line_ends = count * 32768
        offset = count * len(lines) + 4
        self.assertTrue(stdout.startswith(
            b"(standard input): NotOK: line 1, column 32, byte 31: line end"), stdout)
        self.assertIn(b"  places: %d line ends, 0 NULs, 1 control byte, 0 bad bytes\n"
                      % line_ends, stdout)
        self.assertIn(b"  loaded text: %d bytes;" % (offset + 5 + line_ends), stdout)
        self.assertEqual(status, 1)
