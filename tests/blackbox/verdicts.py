"""The verdict: OK or NotOK for each kind of input, and the shipped examples' verdicts."""

import os
import re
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
    """The inputs in examples/ give the verdicts that the README's table and the zip's README.txt
    show, and both list every example."""

    SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    EXAMPLES = os.path.join(SOURCE, "examples")
    RUNS = {"OK": OK_RUN, "NotOK": NOT_OK_RUN}

    def readme_verdicts(self):
        """{example folder: verdict} from the README's table of examples."""
        with open(os.path.join(self.SOURCE, "README.md"), encoding="utf-8") as f:
            rows = re.findall(r"^\| `examples/([^`]*)` \|.*\| `(OK|NotOK)` \|$", f.read(), re.M)
        return {folder.rstrip("/") or ".": verdict for folder, verdict in rows}

    def zip_readme_verdicts(self):
        """The same from README.txt: its table, and the example beside the program."""
        with open(os.path.join(self.SOURCE, "packaging", "windows", "README.txt"),
                  encoding="utf-8") as f:
            text = f.read()
        rows = re.findall(r"^  examples\\(\S+) .* (OK|NotOK)$", text, re.M)
        beside = re.search(r"The invaliduft8.txt beside it is .*: (OK|NotOK)\.", text)
        self.assertIsNotNone(beside, "README.txt gives the verdict of the example beside the exe")
        return {".": beside.group(1), **dict(rows)}

    def test_each_example_gives_its_verdict(self):
        shipped = {os.path.relpath(folder, self.EXAMPLES)
                   for folder, _, files in os.walk(self.EXAMPLES) if "invaliduft8.txt" in files}
        verdicts = self.readme_verdicts()
        self.assertEqual(set(verdicts), shipped, "the README's table lists every example")
        self.assertEqual(self.zip_readme_verdicts(), verdicts, "README.txt agrees with README.md")
        for folder, verdict in verdicts.items():
            with self.subTest(folder):
                shutil.copy(os.path.join(self.EXAMPLES, folder, "invaliduft8.txt"), self.directory)
                run = self.run_program()
                self.assertEqual(run.stdout, self.RUNS[verdict])
                self.assertEqual(run.status, 0)
