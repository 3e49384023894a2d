"""Crashes of the program's code as run-time errors."""

import os
import re
import signal
import subprocess

from fixture import (CONFIG, ProgramTest, Run, holds_in_order, is_windows_program, named_part,
                     resolve_routines, trace_addresses, trace_line_pattern)


class Crashes(ProgramTest):
    """A crash of the program's code is the run-time error of its kind at the faulting
    instruction, with the call trace of the faulting code; the heap tracer writes its notice
    instead of the report, and the exit status is the error's code. The crash program faults on
    purpose the way its argument names."""

    CASES = [  # argument, run-time error, the routine that faults
        ("null-write", 216, "WriteThroughNull"),
        ("divide-by-zero", 200, "DivideByZero"),
        ("illegal-instruction", 217, "ExecuteIllegalInstruction"),
    ]

    def setUp(self):
        if CONFIG.crash_program is None:
            self.skipTest("needs the crash program")
        super().setUp()

    def crash(self, how, preexec_fn=None):
        report = os.path.join(self.directory, "heaptrc.trc")
        if os.path.exists(report):
            os.remove(report)  # from the case before
        completed = subprocess.run(CONFIG.launcher + [CONFIG.crash_program, how],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=self.directory, timeout=120,
                                   preexec_fn=preexec_fn)
        return Run(completed, self.directory)

    def check_run_error(self, run, code, trace_may_be_lost=False):
        """Checks the whole run but the trace's routines; returns the trace lines (none, where
        the handler may have crashed while it walked the stack)."""
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.status, code)
        m = re.fullmatch(rb"Runtime error %d at \$([0-9A-F]{%d})\r\n((?:%s)%s)"
                         % (code, CONFIG.address_digits, trace_line_pattern(),
                            b"*" if trace_may_be_lost else b"+"), run.stdout)
        self.assertIsNotNone(m, run.stdout.decode("latin-1"))
        address, trace = m.groups()
        lines = trace.split(b"\r\n")[:-1]
        if lines:
            self.assertEqual(lines[0][3:3 + CONFIG.address_digits], address,
                             "the faulting instruction")
        self.assertIsNotNone(run.report)
        command_line, rest = run.report.split(b"\r\n", 1)
        self.assertIn(b"crash_program", command_line)
        self.assertEqual(rest, b"No heap dump by heaptrc unit\r\nExitcode = %d\r\n" % code)
        return lines

    def check_routines(self, lines, expected):
        """The trace resolves (addr2line) to the expected routines, innermost first, each in the
        crash program; in the 64-bit builds start-up frames may follow main. The 32-bit builds
        name the same routines in the lines themselves."""
        addresses = [int(line[3:3 + CONFIG.address_digits], 16) for line in lines]
        routines = resolve_routines(CONFIG.crash_program, addresses,
                                    first_is_return_address=False)
        self.assertEqual(routines[:len(expected)], expected, lines)
        if CONFIG.address_digits == 8:
            self.assertEqual(len(lines), len(expected), "the trace stops at main")
            shown = [named_part(line).split(b",")[0] for line in lines]
            self.assertEqual(shown, [name.encode() if name == "main" else name.upper().encode()
                                     for name in expected])
            for line in lines:
                self.assertTrue(named_part(line).endswith(b" of crash_program.cpp"), line)

    def test_hardware_exceptions(self):
        for how, code, routine in self.CASES:
            with self.subTest(how):
                lines = self.check_run_error(self.crash(how), code)
                self.check_routines(lines, [routine, "CrashAsAsked", "main"])

    def test_started_with_the_crash_signals_blocked(self):
        """A signal mask is inherited across exec: a program started with the crash signals
        blocked (as some supervisors and shells start their children) still reports its crash."""
        if is_windows_program():
            self.skipTest("Windows has no signal mask")
        crash_signals = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE}

        def block_crash_signals():
            signal.pthread_sigmask(signal.SIG_BLOCK, crash_signals)

        for how, code, routine in self.CASES:
            with self.subTest(how):
                lines = self.check_run_error(self.crash(how, block_crash_signals), code)
                self.check_routines(lines, [routine, "CrashAsAsked", "main"])

    def test_damaged_heap_released_again_at_exit(self):
        """A release finds the heap damaged (quick trace off): run-time error 204. The end of the
        run releases a static object's block through the same heap, which ends the run at once
        instead of reporting and exiting a second time."""
        run = self.crash("damaged-heap-at-exit")
        self.assertEqual((run.stderr, run.status), (b"", 204))
        self.assertRegex(run.stdout, rb"\ARuntime error 204 at \$[0-9A-F]{%d}\r\n\Z"
                         % CONFIG.address_digits)
        self.assertIsNotNone(run.report)
        self.assertEqual(run.report.split(b"\r\n", 1)[1],
                         b"No heap dump by heaptrc unit\r\nExitcode = 204\r\n")

    def test_stack_overflow(self):
        if is_windows_program() and CONFIG.address_digits == 16:
            # Seen with wine 8: the exception's dispatch itself overflows the rest of the stack,
            # before any handler runs (the stack kept in reserve for it is not honoured).
            self.skipTest("wine raises the overflow with too little stack left for any handler")
        lines = self.check_run_error(self.crash("stack-overflow"), 216)
        self.assertEqual(len(lines), 17, "the faulting instruction and 16 callers")
        addresses = [int(line[3:3 + CONFIG.address_digits], 16) for line in lines]
        routines = resolve_routines(CONFIG.crash_program, addresses,
                                    first_is_return_address=False)
        self.assertEqual(set(routines), {"OverflowStack"})

    def test_broken_stack_pointer(self):
        """The crashed code's stack pointer lies in no stack: the handler runs on its own stack,
        the unwinder stops at the faulting instruction, and the frame chain finds its callers."""
        if is_windows_program():
            # Windows hands an exception to the thread on its own stack: with no usable stack
            # pointer, wine ends the process without calling any handler (status 0 or a crash of
            # its own).
            self.skipTest("Windows delivers exceptions on the crashed thread's stack")
        lines = self.check_run_error(self.crash("broken-stack-pointer"), 216)
        self.check_routines(lines, ["BreakStackPointer", "CrashAsAsked", "main"])

    def test_broken_frame_pointer(self):
        """The crashed code's frame pointer lies beyond the stack's limit. The frame chain is
        checked against the stack's bounds and stops at the faulting instruction; the x86-64
        Linux unwinder follows it and crashes the handler itself, which then ends the process at
        once with the status it had decided, its line and the heap notice already written."""
        if is_windows_program() and CONFIG.address_digits == 16:
            # Seen with wine 8: its own dispatch of the exception unwinds through the frame
            # pointer and ends the process before any handler runs (status 0, nothing written).
            self.skipTest("wine's dispatch of the exception follows the broken frame pointer")
        lines = self.check_run_error(self.crash("broken-frame-pointer"), 216,
                                     trace_may_be_lost=True)
        self.assertLessEqual(len(lines), 1, lines)
        if lines:
            self.assertEqual(resolve_routines(CONFIG.crash_program, trace_addresses(lines),
                                              first_is_return_address=False)[0],
                             "BreakFramePointer")

    def test_crash_inside_the_heap_tracer(self):
        """A block the tracer never handed out is released: the tracer faults on it, and its
        notice still replaces the report."""
        lines = self.check_run_error(self.crash("wild-release"), 216)
        routines = resolve_routines(CONFIG.crash_program, trace_addresses(lines),
                                    first_is_return_address=False)
        self.assertTrue(holds_in_order(routines, ["ReleaseWildBlock", "CrashAsAsked", "main"]),
                        routines)
        # The faulting instruction's routines, inlined ones first, end in the tracer's release.
        tracer = routines[:routines.index("ReleaseWildBlock")]
        self.assertTrue(any("HeapTracer" in routine for routine in tracer), routines)
