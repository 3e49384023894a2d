"""Large inputs: memory that runs out, gigabyte texts and their peak memory, and files past 2
and 4 GiB."""

import os
import resource
import subprocess

from fixture import (CONFIG, NOT_OK_RUN, OK_RUN, ProgramTest, is_sanitized_program, named_part,
                     parse_error_report, UNFREED_BLOCKS_LEFT, user_for_file_modes)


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
    test.assertRegex(run.report, UNFREED_BLOCKS_LEFT)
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
