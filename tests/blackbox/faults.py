"""Faults injected into the program: the sweeps that fail each allocation and system call in
turn. (The single faults of a stream or of the report file are cases of those behaviours.)"""

import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from fixture import (CONFIG, HEAP_DUMP, MISSING_FILE, NOT_OK_RUN, OK_RUN, ProgramTest, Run,
                     is_sanitized_program, is_windows_program, program_environment, windows_path,
                     wine_failed_to_start)


def sampled(count, full):
    """The failure points 1..count of a sweep: all of them when `full` or when they are few; else
    the first ones (start-up, where most kinds of failure lie close together), then a stride
    across the rest, and the last one."""
    points = list(range(1, count + 1))
    if full or count <= FaultSweeps.SAMPLE:
        return points
    head = FaultSweeps.SAMPLE // 2
    stride = -(-(count - head) // (FaultSweeps.SAMPLE - head))
    return sorted(set(points[:head] + points[head::stride] + [count]))


class FaultSweeps(ProgramTest):
    """Whole runs of the program (the fault program: the program itself, with a fault injected
    through the platform's seams) in six scenarios, with each allocation of the C allocator
    beneath the heap tracer failed in turn, once and from then on (on Linux also each allocation
    of the C library's allocator of the whole process), and each system call of every kind
    (syscalls.h) failed in turn, once and from then on. Every run must end as the README says:
    the verdict and 0 where nothing needed what failed, or the report of the escaped error and
    203, or the out-of-memory error's bare report and 217 where not even its record could be
    had; never a signal, an abort or a hang, nothing on standard error but the heap tracer's own
    output, the final heap report wherever a write can still reach (all of it lost only when
    every write from some point on fails), and nothing of standard input taken beyond the
    closing wait's line unless an input/output error is reported. The sweeps sample where a run
    has many failure points (the 32-bit builds' line information); --full-sweep, or
    VANTREL_FULL_SWEEP=1, takes every one."""

    SAMPLE = 48  # failure points per scenario and mode, unless the sweep is full
    OK_LINE = "caf\u00e9 \u20ac, a line long enough for a block of its own".encode()
    START_LOG = "heap-tracer-start.trc"  # 16 characters or more: its name needs memory too
    HOOK_LOG = "error-hook-lines.log"
    SCENARIOS = [  # name, input file (None: missing), environment, arguments, clean dialogue,
        # what standard input is (a file or a pipe, holding INPUT)
        ("normal run", OK_LINE, {}, [], OK_RUN, "file"),
        ("NotOK run", OK_LINE + b"\r\n\tand a second line", {}, [], NOT_OK_RUN, "file"),
        ("missing input file", None, {}, [], None, "file"),
        ("HEAPTRC=log=NAME", OK_LINE, {"HEAPTRC": "log=" + START_LOG}, [], OK_RUN, "file"),
        ("--debug-log=NAME", OK_LINE, {}, ["--debug-log=" + HOOK_LOG], OK_RUN, "file"),
        ("input from a pipe", OK_LINE, {}, [], OK_RUN, "pipe"),
    ]
    INPUT = b"\nrest\n"  # standard input: the closing wait's line, and what it leaves
    # The kinds of system call (the entries of syscalls.h, as the fault program names them).
    SYSTEM_CALLS = ["open", "read", "write", "close", "remove", "name_status", "handle_status",
                    "seek", "peek", "tee", "make_pipe", "wait", "set_blocking", "move_handle",
                    "read_link"]

    def setUp(self):
        if CONFIG.fault_program is None:
            self.skipTest("needs the fault program")
        super().setUp()

    def fault_run(self, scenario, fault, number, program=None, preload=None):
        """One whole run of `scenario` with `fault` ("allocation 7 on", ...) in a directory of its
        own, by the fault program or `program` with the library `preload`; returns the Run (with
        `left`, what it left of standard input), the two log files' content and the tally
        file's."""
        _, content, settings, args, _, stdin_kind = scenario
        directory = os.path.join(self.directory, "run-%d" % number)
        os.mkdir(directory)
        if content is not None:
            with open(os.path.join(directory, "invaliduft8.txt"), "wb") as f:
                f.write(content)
        tally = os.path.join(directory, "tally")
        environment = program_environment(settings)
        environment["VANTREL_FAULT"] = fault
        environment["VANTREL_FAULT_TALLY"] = windows_path(tally) if is_windows_program() else tally
        if preload:
            environment["LD_PRELOAD"] = preload
        for _ in range(3):
            stdin = self.standard_input(stdin_kind, directory)
            try:
                completed = subprocess.run(CONFIG.launcher + [program or CONFIG.fault_program,
                                                              *args],
                                           stdin=stdin, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=environment, cwd=directory,
                                           timeout=120)
            except subprocess.TimeoutExpired:
                os.close(stdin)
                return None, {}, {}
            left = self.left_of(stdin)
            if not wine_failed_to_start(completed):
                break
        run = Run(completed, directory)
        run.left = left
        logs = {}
        for log in (self.START_LOG, self.HOOK_LOG):
            path = os.path.join(directory, log)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    logs[log] = f.read()
        counts = {}
        if os.path.isfile(tally):
            with open(tally) as f:
                counts = {kind: int(n) for kind, n in (line.split() for line in f)}
        shutil.rmtree(directory, ignore_errors=True)
        return run, logs, counts

    def standard_input(self, kind, directory):
        """A descriptor of INPUT as a file or as a pipe whose writer has gone."""
        if kind == "pipe":
            reader, writer = os.pipe()
            os.write(writer, self.INPUT)
            os.close(writer)
            return reader
        path = os.path.join(directory, "input")
        with open(path, "wb") as f:
            f.write(self.INPUT)
        return os.open(path, os.O_RDONLY)

    @staticmethod
    def left_of(stdin):
        """What a run left of its standard input (closing the descriptor)."""
        with os.fdopen(stdin, "rb") as rest:
            return rest.read()

    def ending(self, scenario, fault, run, logs):
        """The kind of ending of a run, or raises AssertionError saying what is wrong with it."""
        if run is None:
            raise AssertionError("hangs")
        dialogue = scenario[4]
        where = "%s, %s: status %d\nstdout %r\nstderr %r\nleft of standard input %r" % (
            scenario[0], fault, run.status, run.stdout, run.stderr[:300], run.left)
        lost_a_line = fault.startswith("write ")  # a failed write of the report's own
        nothing_written = fault.startswith("write ") and fault.endswith(" on")
        if run.status not in (0, 203, 217):
            raise AssertionError("ends with " + where)
        if run.stderr and not run.stderr.startswith((b"[heaptrc] ", HEAP_DUMP)):
            raise AssertionError("writes to standard error: " + where)
        if run.left not in (self.INPUT, self.INPUT[1:]):
            if b": EInOutError:\n" not in run.stdout:
                raise AssertionError("standard input taken beyond the line: " + where)
            return "input/output error report of the wait, 203"
        heap_report = next((text for text in [run.report or b"", run.stderr, *logs.values()]
                            if HEAP_DUMP in text), None)
        if heap_report is None:
            if nothing_written and run.status in (0, 203):
                return "every write failed from then on, %d" % run.status
            raise AssertionError("no final heap report: " + where)
        if run.status == 0:
            if run.stdout != dialogue:
                raise AssertionError("verdict run with another dialogue: " + where)
            if run.left != self.INPUT[1:]:
                raise AssertionError("the wait did not take its line: " + where)
            return "verdict, 0"
        m = re.search(rb"Exception at ([0-9A-F]{%d}): (\w+):\n([^\r\n]*)\r\n\Z"
                      % CONFIG.address_digits, run.stdout)
        if m is None:
            if lost_a_line and run.status == 203:
                return "report that lost the failed line, 203"
            raise AssertionError("no run-time error report: " + where)
        address, class_name, message = m.groups()
        hook_lines = run.stdout + logs.get(self.HOOK_LOG, b"")
        if b"  Sender=" + class_name + b"\r\n" not in hook_lines and not lost_a_line:
            raise AssertionError("no error hook lines: " + where)
        bare = address == b"0" * CONFIG.address_digits
        if not bare and not re.search(rb"\r\n[1-9]\d* unfreed memory blocks", heap_report):
            raise AssertionError("the heap report does not list the error: " + where)
        out_of_memory = class_name == b"EOutOfMemory" and message == b"Out of memory."
        if run.status == 217 and out_of_memory and not bare and not run.stdout.startswith(b"\r\n"):
            # In start-up, or in the main routine before it switched HaltOnNotReleased on (and
            # wrote its first line).
            return "out-of-memory report before HaltOnNotReleased, 217"
        if run.status == 217:
            if not bare or not out_of_memory:
                raise AssertionError("217 without the bare out-of-memory report: " + where)
            return "bare out-of-memory report, 217"
        if bare:
            raise AssertionError("report without an address, 203: " + where)
        if out_of_memory:
            return "out-of-memory report, 203"
        if class_name == b"EInOutError":
            return "input/output error report, 203"
        if class_name == b"Exception" and message == MISSING_FILE + b".":
            return "missing-file report, 203"
        raise AssertionError("report of another error: " + where)

    def sweep(self, faults, **how):
        """Runs each (scenario, fault) four at a time (`how`: as fault_run takes it); returns the
        endings counted by scenario, mode and kind, and the problems found."""
        with ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(lambda job: (job, self.fault_run(job[0], job[2], job[3], **how)),
                                 [(scenario, mode, fault, i)
                                  for i, (scenario, mode, fault) in enumerate(faults)]))
        endings, problems = {}, []
        for (scenario, mode, fault, _), (run, logs, _) in runs:
            try:
                kind = self.ending(scenario, fault, run, logs)
            except AssertionError as problem:
                problems.append(str(problem))
                kind = "wrong"
            key = (scenario[0], mode)
            endings.setdefault(key, {})
            endings[key][kind] = endings[key].get(kind, 0) + 1
        return endings, problems

    def tallies(self, **how):
        """What a clean run of each scenario counts, by kind of call."""
        return {scenario[0]: self.fault_run(scenario, "none", 1000 + i, **how)[2]
                for i, scenario in enumerate(self.SCENARIOS)}

    def report(self, title, endings, counts):
        lines = ["", title + (" (full)" if CONFIG.full_sweep else "") + ":"]
        for (scenario, mode), kinds in endings.items():
            swept = sum(kinds.values())
            lines.append("  %-20s %-16s %4d of %4d: %s" % (
                scenario, mode, swept, counts[scenario][mode.split()[0]],
                ", ".join("%d %s" % (n, kind) for kind, n in sorted(kinds.items()))))
        sys.stderr.write("\n".join(lines) + "\n")

    def sweep_allocations(self, title, kind, **how):
        counts = self.tallies(**how)
        faults = []
        for scenario in self.SCENARIOS:
            total = counts[scenario[0]].get(kind, 0)
            self.assertGreater(total, 0, scenario[0])
            for mode in ("once", "on"):
                for n in sampled(total, CONFIG.full_sweep):
                    faults.append((scenario, "%s %s" % (kind, mode), "%s %d %s" % (kind, n, mode)))
        endings, problems = self.sweep(faults, **how)
        self.report(title, endings, counts)
        self.assertEqual(problems[:3], [], "%d wrong endings" % len(problems))

    def test_every_allocation_failed_in_turn(self):
        self.sweep_allocations("allocation sweep", "allocation")

    def test_every_allocation_of_the_c_library_failed_in_turn(self):
        """Linux: the C library's allocator of the whole process, preloaded into the program
        itself, the language run-time's own allocations (its room for errors) included."""
        if CONFIG.failing_malloc is None or is_sanitized_program():
            self.skipTest("needs the preloaded allocator, which a sanitizer's would not let in")
        self.sweep_allocations("C library allocation sweep", "malloc", program=CONFIG.program,
                               preload=CONFIG.failing_malloc)

    def test_every_system_call_failed_in_turn(self):
        counts = self.tallies()
        for kind in ("open", "read", "write", "close", "name_status", "handle_status", "seek"):
            self.assertGreater(counts["normal run"].get(kind, 0), 0, kind)
        faults = [(scenario, "%s %s" % (call, mode), "%s %d %s" % (call, n, mode))
                  for scenario in self.SCENARIOS for call in self.SYSTEM_CALLS
                  for mode in ("once", "on")
                  for n in sampled(counts[scenario[0]].get(call, 0), CONFIG.full_sweep)]
        endings, problems = self.sweep(faults)
        self.report("system call sweep", endings, counts)
        self.assertEqual(problems[:3], [], "%d wrong endings" % len(problems))

    def test_every_system_call_interrupted(self):
        """POSIX: every system call of a whole run is first interrupted by a signal (EINTR):
        each is made again, and the run is the clean run's, also in the call traces' names of
        the 32-bit builds (read through the executable's own descriptor)."""
        if is_windows_program():
            self.skipTest("Windows calls are not interrupted by signals")
        without_addresses = lambda text: re.sub(rb"[0-9A-F]{8,16}", b"ADDRESS", text)
        for i, scenario in enumerate(self.SCENARIOS):
            with self.subTest(scenario[0]):
                clean, clean_logs, _ = self.fault_run(scenario, "none", 2000 + 2 * i)
                run, logs, counts = self.fault_run(scenario, "interrupt", 2001 + 2 * i)
                self.assertIsNotNone(run, "hangs")
                self.assertGreater(counts.get("interrupted", 0), 0, "no call was interrupted")
                self.assertEqual(
                    (run.status, without_addresses(run.stdout), run.stderr, run.left,
                     {name: without_addresses(log) for name, log in logs.items()}),
                    (clean.status, without_addresses(clean.stdout), clean.stderr, clean.left,
                     {name: without_addresses(log) for name, log in clean_logs.items()}))
                # The summary and the number of blocks listed (their content holds addresses).
                summary = lambda report: (report.split(b"Call trace for block")[0],
                                          report.count(b"Call trace for block"))
                self.assertEqual(summary(run.report), summary(clean.report))
