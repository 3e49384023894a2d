"""The verdict: OK or NotOK for each kind of input, and the shipped examples' verdicts."""

import os
import shutil

from fixture import (NOT_OK_RUN, OK_RUN, ProgramTest)


class Verdicts(ProgramTest):
    def test_verdicts(self):
        cases = [
            ("one valid line", b"caf\xc3\xa9 \xe2\x82\xac\r\n", OK_RUN),
            ("empty file", b"", OK_RUN),
            ("two lines join with CR LF", b"a\r\nb", NOT_OK_RUN),
            ("invalid byte", b"a\xffb", NOT_OK_RUN),
            ("tab", b"a\tb", NOT_OK_RUN),
            ("text after byte 26 is ignored", b"abc\x1a\n\xff", OK_RUN),
            # A long run of line ends, then a plain line that the escape takes a vector at a
            # time from inside the run: a text that once came back with NUL bytes.
            ("a long run of line ends, then a plain line",
             b"x" + b"\r\n" * 10900 + b"a" * 64 + b"\r\n" * 50000 + b"b", NOT_OK_RUN),
        ]
        for why, content, expected in cases:
            with self.subTest(why):
                self.write("invaliduft8.txt", content)
                run = self.run_program()
                self.assertEqual(run.stdout, expected)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 0)
                self.assert_clean_report(run.report)


class ShippedExamples(ProgramTest):
    """The inputs in examples/ give the verdicts that the README's table shows."""

    EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
    VERDICTS = {".": OK_RUN, "two-lines": NOT_OK_RUN, "tab": NOT_OK_RUN, "bad-byte": NOT_OK_RUN,
                "nul": NOT_OK_RUN, "cut-sequence": NOT_OK_RUN}

    def test_each_example_gives_its_verdict(self):
        shipped = {os.path.relpath(folder, self.EXAMPLES)
                   for folder, _, files in os.walk(self.EXAMPLES) if "invaliduft8.txt" in files}
        self.assertEqual(shipped, set(self.VERDICTS), "every example has its verdict here")
        for folder, verdict in self.VERDICTS.items():
            with self.subTest(folder):
                shutil.copy(os.path.join(self.EXAMPLES, folder, "invaliduft8.txt"), self.directory)
                run = self.run_program()
                self.assertEqual(run.stdout, verdict)
                self.assertEqual(run.status, 0)
