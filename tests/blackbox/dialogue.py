"""The dialogue and the report: the closing wait for a key, and the heap report file."""

import os

from fixture import (OK_RUN, ProgramTest, WAIT_CASES)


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

    def test_directory_named_like_the_report_sends_it_to_standard_error(self):
        self.write("invaliduft8.txt", b"abc")
        os.mkdir(os.path.join(self.directory, "heaptrc.trc"))
        self.assert_report_on_standard_error(self.run_program(), None)  # the directory stays
