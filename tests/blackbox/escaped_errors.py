"""Errors that escape the main routine: the report, its call trace, the error hook, and the
address script that resolves the trace."""

import os
import re
import subprocess
import sys

from fixture import (ALL_BLOCKS_RELEASED, CALLS_TO_THE_LOADER, CONFIG, HEAP_DUMP, MISSING_FILE,
                     ProgramTest, Run, UNFREED_BLOCKS_LEFT,
                     assert_file_not_open, elf_entry_point, expected_missing_file_trace,
                     holds_in_order, is_windows_program, named_part, parse_error_report,
                     program_environment, resolve_routines, source_line, trace_addresses,
                     trace_line_pattern, unprivileged_user, windows_path)


def block_traces(report):
    """The call trace of each block the heap report lists as never released, by its address."""
    return {"$" + block.split(b" ", 1)[0].decode(): trace_addresses(
        [line + b"\r\n" for line in block.split(b"\r\n")
         if re.fullmatch(trace_line_pattern(), line + b"\r\n")])
        for block in report.split(b"Call trace for block $")[1:]}


def unreleased_blocks(report):
    """The size and the first bytes of each block the heap report lists as never released."""
    return [(int(size), bytes.fromhex(content.decode())) for size, content in re.findall(
        rb"Call trace for block \$[0-9A-F]+ size (\d+)\r\nBlock content: ([0-9A-F]*)", report)]


class EscapedErrors(ProgramTest):
    MISSING = MISSING_FILE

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
        self.assertRegex(run.report, UNFREED_BLOCKS_LEFT)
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
        blocks = block_traces(run.report)
        self.assertGreaterEqual(len(blocks), 2, run.report)  # the error object and its message
        traces.update(("block " + name, addresses) for name, addresses in blocks.items())
        for name, addresses in traces.items():
            with self.subTest(name):
                routines = resolve_routines(CONFIG.program, addresses, load_offset)
                self.assertTrue(holds_in_order(routines, CALLS_TO_THE_LOADER),
                                f"{name}: {[hex(a) for a in addresses]} -> {routines}")

    def test_block_traces_reach_as_far_as_the_error_trace(self):
        """The blocks of the run without an input file are allocated beneath the raise: each
        block's trace passes the raising address and goes on as the error's trace does, as far as
        its 8 frames allow. The 32-bit builds' error trace stops at main, where their block traces
        go on into start-up."""
        run = self.run_program()
        error = trace_addresses(parse_error_report(self, run.stdout, b"Exception", self.MISSING))
        blocks = block_traces(run.report)
        self.assertEqual(len(blocks), 2, run.report)
        for name, trace in blocks.items():
            with self.subTest(name):
                self.assertIn(error[0], trace, run.report)
                raised = trace.index(error[0])
                self.assertEqual(trace[raised:raised + len(error)], error[:8 - raised])
                expected_depth = min(8, raised + len(error)) if CONFIG.address_digits == 16 else 8
                self.assertEqual(len(trace), expected_depth, run.report)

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

    def test_error_object_and_its_message_are_the_blocks_left(self):
        """Whatever the kind of the escaped error, the report lists two blocks never released:
        the error object, of one size for every kind, and its message as a text of its own (its
        bytes and a NUL)."""
        cases = [(MISSING_FILE, self.run_program),
                 (b"File not open", self.run_with_unreadable_input),
                 (b"Disk Full", self.run_with_output_to_a_full_device),
                 (b"Out of memory", self.run_out_of_memory)]
        object_sizes = set()
        for message, run_case in cases:
            with self.subTest(message.decode()):
                for name in ("invaliduft8.txt", "heaptrc.trc"):
                    if os.path.lexists(os.path.join(self.directory, name)):
                        os.remove(os.path.join(self.directory, name))
                run = run_case()
                self.assertEqual(run.status, 203, run.report)
                blocks = unreleased_blocks(run.report)
                self.assertEqual(len(blocks), 2, run.report)
                self.assertIn((len(message) + 1, message + b"\0"), blocks, run.report)
                object_sizes |= {size for size, content in blocks if content != message + b"\0"}
        self.assertLessEqual(len(object_sizes), 1, object_sizes)

    def run_with_unreadable_input(self):
        os.chmod(self.write("invaliduft8.txt", b"abc"), 0)
        return self.run_program(user=unprivileged_user())

    def run_with_output_to_a_full_device(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        self.write("invaliduft8.txt", b"abc")
        with open("/dev/full", "wb") as full:
            return self.run_program(stdout=full)

    def run_out_of_memory(self):
        """A normal run by the fault program whose allocations fail from one late in the run on:
        the latest of them that ends the run as the out-of-memory error."""
        if CONFIG.fault_program is None:
            self.skipTest("needs the fault program")
        self.write("invaliduft8.txt", b"abc")
        tally = os.path.join(self.directory, "tally")
        self.run_fault_program("none", tally)
        with open(tally) as f:
            count = int(dict(line.split() for line in f)["allocation"])
        for at in range(count, 0, -1):
            run = self.run_fault_program("allocation %d on" % at)
            if b"  Sender=EOutOfMemory\r\n" in run.stdout and run.status == 203:
                return run
        self.fail("no allocation ends the run as the out-of-memory error")

    def run_fault_program(self, fault, tally=None):
        environment = program_environment({"VANTREL_FAULT": fault})
        if tally:
            environment["VANTREL_FAULT_TALLY"] = windows_path(tally) if is_windows_program() \
                else tally
        completed = subprocess.run(CONFIG.launcher + [CONFIG.fault_program], input=b"\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment, cwd=self.directory, timeout=120)
        return Run(completed, self.directory)

    def test_unreadable_input_file_ends_as_file_not_open(self):
        """The failed open leaves the file bound but closed; the loader's handler closes it
        again, and that close's error replaces the open's "Access denied"."""
        self.write("invaliduft8.txt", b"abc")
        os.chmod(os.path.join(self.directory, "invaliduft8.txt"), 0)
        run = self.run_program(user=unprivileged_user())
        assert_file_not_open(self, run)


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
        text = (b"vantrel \r\n" + HEAP_DUMP + b"4 memory blocks allocated : 1048879/1048880"
                + ALL_BLOCKS_RELEASED)
        completed = subprocess.run([sys.executable, self.SCRIPT, "--addr2line", CONFIG.addr2line,
                                    CONFIG.program, self.write("heaptrc.trc", text)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((completed.returncode, completed.stdout, completed.stderr),
                         (0, text.replace(b"\r\n", b"\n"), b""))
