"""The platform's own options: HEAPTRC and the error hook's log file."""

import os

from fixture import (MISSING_FILE, OK_RUN, ProgramTest, UNABLE_TO_OPEN_NAMED, is_windows_program,
                     parse_error_report, runtime_report_pattern, UNFREED_BLOCKS_LEFT)


class PlatformOptions(ProgramTest):
    """The platform's own options, set from outside the program: the heap tracer's HEAPTRC words
    and the error hook's log file ("--debug-log=NAME" or the variable vantrel_debuglog)."""

    MISSING = MISSING_FILE
    NOTICE = UNABLE_TO_OPEN_NAMED

    # Standard output of a run: the normal dialogue, the whole escaped-error report, or (the
    # hook's lines being in their log) the empty line and the run-time library's report alone.
    OK, ERROR_REPORT, HOOK_IN_LOG = "ok", "error report", "hook lines in hook.log"

    def check_stdout(self, run, expected):
        if expected == self.OK:
            self.assertEqual(run.stdout, OK_RUN)
        elif expected == self.ERROR_REPORT:
            parse_error_report(self, run.stdout, b"Exception", self.MISSING)
            self.assertIsNone(self.read("hook.log"))
        else:
            self.assertRegex(run.stdout, rb"\A\r\n" + runtime_report_pattern(b"Exception",
                                                                         self.MISSING) + rb"\Z")
            log = self.read("hook.log")
            self.assertIsNotNone(log, "no hook.log")
            self.assertTrue(log.startswith(b"earlier run\r\n"), log)  # appended to
            # The log and standard output together make today's report, CR LF line ends and all.
            parse_error_report(self, b"\r\n" + log[len(b"earlier run\r\n"):] + run.stdout[2:],
                               b"Exception", self.MISSING)

    def check_report(self, run, expected, args):
        if expected is None:
            self.assertIsNone(run.report)
        elif expected == "clean":
            self.assert_clean_report(run.report, b"".join(a.encode() + b" " for a in args))
        else:
            self.assertRegex(run.report, UNFREED_BLOCKS_LEFT)

    def test_options(self):
        windows = is_windows_program()
        # why, environment, arguments, input file, standard output, standard error, status,
        # heap report (None: no file, "clean", "leaks"), other files: name -> content (None:
        # absent; "command line": exactly the heap report's first line).
        cases = [
            ("HEAPTRC=disabled: no report, the old one still deleted", {"HEAPTRC": "disabled"},
             [], b"abc", self.OK, b"", 0, None, {}),
            ("disabled among other words overrides log=",
             {"HEAPTRC": " \tverbose disabled log=other.trc x=1 "}, [], b"abc", self.OK, b"", 0,
             None, {"other.trc": None}),
            ("disabled with the missing input: the last-chance status stays", {"HEAPTRC": "disabled"},
             [], None, self.ERROR_REPORT, b"", 217, None, {}),
            ("unknown words are ignored", {"HEAPTRC": "verbose =x log disabled=1 logs=other.trc"},
             [], b"abc", self.OK, b"", 0, "clean", {"other.trc": None}),
            ("log=other.trc takes the command line, the program's report its own file",
             {"HEAPTRC": "log=other.trc"}, [], b"abc", self.OK, b"", 0, "clean",
             {"other.trc": "command line"}),
            ("log= naming a directory: the notice, the run otherwise unchanged",
             {"HEAPTRC": "log=somedir"}, [], b"abc", self.OK, self.NOTICE % b"somedir", 0,
             "clean", {}),
            ("--debug-log=hook.log", {}, ["--debug-log=hook.log"], None, self.HOOK_IN_LOG, b"",
             203, "leaks", {}),
            ("vantrel_debuglog=hook.log", {"vantrel_debuglog": "hook.log"}, [], None,
             self.HOOK_IN_LOG, b"", 203, "leaks", {}),
            ("the argument before the variable", {"vantrel_debuglog": "other.log"},
             ["--debug-log=hook.log"], None, self.HOOK_IN_LOG, b"", 203, "leaks",
             {"other.log": None}),
            ("names of the environment match without regard to case on Windows only",
             {"VANTREL_DEBUGLOG": "hook.log"}, [], None,
             self.HOOK_IN_LOG if windows else self.ERROR_REPORT, b"", 203, "leaks", {}),
            ("a hook log that cannot be opened: its lines on standard output",
             {"vantrel_debuglog": "somedir"}, [], None, self.ERROR_REPORT, b"", 203, "leaks", {}),
            ("an empty name: no hook log", {"vantrel_debuglog": ""}, ["--debug-log="], None,
             self.ERROR_REPORT, b"", 203, "leaks", {}),
            ("no escaped error: the option is not read", {"vantrel_debuglog": "other.log"},
             ["--debug-log=other.log"], b"abc", self.OK, b"", 0, "clean", {"other.log": None}),
        ]
        for why, env, args, content, stdout, stderr, status, report, files in cases:
            with self.subTest(why):
                self.tearDown()
                self.setUp()
                os.mkdir(os.path.join(self.directory, "somedir"))
                self.write("heaptrc.trc", b"report of an earlier run\r\n")
                if stdout == self.HOOK_IN_LOG:
                    self.write("hook.log", b"earlier run\r\n")
                if content is not None:
                    self.write("invaliduft8.txt", content)
                run = self.run_program(args=args, env=env)
                self.check_stdout(run, stdout)
                if stderr:
                    # The notice first; the report itself goes where the program directs it.
                    self.assertTrue(run.stderr.startswith(stderr), run.stderr)
                    self.assertNotIn(b"Heap dump", run.stderr)
                else:
                    self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, status)
                self.check_report(run, report, args)
                for name, expected in files.items():
                    if expected == "command line":
                        expected = run.report.split(b"\r\n", 1)[0] + b"\r\n"
                    self.assertEqual(self.read(name), expected, name)
