"""The samples of output that the README shows, compared with what the build under test prints, so
that none goes stale; and the texts that the zip's README.txt quotes.

A sample is the indented block after a comment that names the run it comes from and the builds
(presets) that print it:

    <!-- sample: missing-input-report from linux-x64 -->      the whole output
    <!-- sample, part: missing-input from windows-x86 -->      consecutive lines of it

In a sample, a line "..." stands for any number of lines, lines of commands (beginning with "$ "
or "C:\\vantrel> ") are left out, and what changes from run to run is masked on both sides:
addresses, and the program's path on the report's first line. Each build checks the samples
that name it (its build tree's name is its preset's); the routine names, source lines and
figures must be the same."""

import os
import re
import shutil
import subprocess
import sys

from fixture import CONFIG, ProgramTest, is_sanitized_program, is_windows_program

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(SOURCE_DIR, "README.md")
ZIP_README = os.path.join(SOURCE_DIR, "packaging", "windows", "README.txt")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "resolve-addresses.py")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "invaliduft8.txt")

MARKER = re.compile(r"^<!-- sample(, part)?: ([\w-]+) from ([\w -]+?) -->$")
COMMAND = re.compile(r"^(\$ |C:\\vantrel> )")
# Inline code that quotes the report: each must be a line (or part of one) of a checked sample.
REPORT_SPANS = re.compile(r"memory blocks|Should be : |line \d+ of vantrel\.cpp|vantrel\.cpp:\d+")


def readme_samples(text):
    """[(scenario, builds, part, lines, where)] of every marked block of `text`."""
    lines = text.split("\n")
    samples = []
    for number, line in enumerate(lines):
        m = MARKER.match(line)
        if m is None:
            continue
        block, i = [], number + 1
        while i < len(lines) and lines[i] == "":
            i += 1
        while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
            block.append(lines[i][4:])
            i += 1
        while block and not block[-1].strip():
            block.pop()
        block = [b for b in block if not COMMAND.match(b)]
        samples.append((m.group(2), m.group(3).split(), bool(m.group(1)), block,
                        f"README.md line {number + 1}"))
    return samples


def mask(line):
    """The line with what varies from run to run made fixed: addresses (hexadecimal after "$"
    or "Exception at ", as many X), the program's path before its name on a report's first
    line."""
    line = re.sub(r"(?<=\$)[0-9A-F]{8,16}\b|(?<=Exception at )[0-9A-F]{8,16}\b",
                  lambda m: "X" * len(m.group()), line)
    return re.sub(r"^\S*[/\\](vantrel(?:\.exe)?) $", r"PATH/\1 ", line)


def sample_pattern(sample, part):
    """A regular expression for the output's masked lines, "..." matching any lines."""
    parts = [r"(?:[^\n]*\n)*?" if line.strip() == "..." else re.escape(mask(line)) + r"\n"
             for line in sample]
    return ("(?:^|(?<=\n))" if part else "^") + "".join(parts) + ("" if part else "$")


class ReadmeSamples(ProgramTest):
    def setUp(self):
        super().setUp()
        self.build = os.path.basename(os.path.normpath(CONFIG.build_dir or ""))
        self.outputs = {}

    def test_samples_are_what_this_build_prints(self):
        with open(README, encoding="utf-8") as f:
            samples = readme_samples(f.read())
        self.assertGreaterEqual(len(samples), 8, "the README's samples and their markers")
        checked = 0
        for scenario, builds, part, sample, where in samples:
            self.assertIn(scenario, SCENARIOS, where)
            if self.build not in builds or is_sanitized_program():
                continue
            with self.subTest(f"{where}: {scenario}"):
                output = self.output_of(scenario)
                lines = output.replace("\r\n", "\n").rstrip("\n").split("\n")
                text = "".join(mask(line) + "\n" for line in lines)
                if not re.search(sample_pattern(sample, part), text):
                    self.fail(f"the sample at {where} ({scenario} from {self.build}) is stale;"
                              f" the build prints (masked):\n{text}")
                checked += 1
        if checked == 0:
            self.skipTest(f"no sample comes from {self.build or 'this build'}")

    def test_quoted_report_lines_are_in_the_samples(self):
        """The report's lines that the text and the tables quote are those the samples show."""
        with open(README, encoding="utf-8") as f:
            text = f.read()
        shown = [mask(line) for *_, sample, _ in readme_samples(text) for line in sample]
        for span in re.findall(r"`([^`\n]+)`", text):
            if REPORT_SPANS.search(span) and "…" not in span:
                with self.subTest(span):
                    self.assertTrue(any(mask(span) in line for line in shown),
                                    f"`{span}` is no line of a sample the README shows")

    def test_figures_explained_are_the_samples(self):
        """The explanation of the missing input's report adds up the figures of its sample."""
        with open(README, encoding="utf-8") as f:
            text = f.read()
        sample = next(lines for scenario, builds, part, lines, _ in readme_samples(text)
                      if scenario == "missing-input-report" and not part)
        report = "\n".join(sample)
        blocks, unfreed = map(int, re.search(r"^(\d+) unfreed memory blocks : (\d+)$", report,
                                             re.M).groups())
        sizes = [int(n) for n in re.findall(r"^Call trace for block \S+ size (\d+)$", report, re.M)]
        should_be = int(re.search(r"^Should be : (-?\d+)$", report, re.M).group(1))
        m = re.search(r"The two blocks hold (\d+) bytes \((\d+) and (\d+)\)\.(?s:.*?)"
                      r"(\d+) \+ (\d+) × (\d+) = (\d+) bytes", text)
        self.assertIsNotNone(m, "the README explains the missing input's report")
        held, first, second, held_again, count, overhead, total = map(int, m.groups())
        self.assertEqual((held, held_again, count, [first, second]),
                         (unfreed, unfreed, blocks, sizes))
        self.assertEqual(sum(sizes), unfreed)
        self.assertEqual((held + count * overhead, -total), (total, should_be))
        parts = re.search(r"(\d+) bytes in front of it(?s:.*?)a (\d+)-byte guard behind it, "
                          r"(\d+) bytes in all", text)
        self.assertIsNotNone(parts, "the README says what each block's bookkeeping takes")
        front, guard, in_all = map(int, parts.groups())
        self.assertEqual((front + guard, in_all), (overhead, overhead))

    def test_zip_readme_quotes_what_the_program_prints(self):
        """The texts that README.txt quotes from the console and the report are lines of a
        clean run's."""
        if not is_windows_program():
            self.skipTest("the Windows zip's README")
        with open(ZIP_README, encoding="utf-8") as f:
            quoted = [" ".join(q.split()) for q in re.findall(r'"([^"]+)"', f.read())
                      if len(q.split()) >= 3]
        printed = set(self.output_of("ok-run").split("\r\n"))
        printed |= set(self.output_of("clean-report").split("\r\n"))
        self.assertGreaterEqual(len(quoted), 3, quoted)
        for text in quoted:
            self.assertIn(text, printed)

    def output_of(self, scenario):
        if scenario not in self.outputs:
            self.outputs[scenario] = SCENARIOS[scenario](self)
        return self.outputs[scenario]

    # The runs the samples come from. The Linux builds run without address-space randomisation,
    # as the address script's examples run them.
    def run_once(self, with_input):
        if not hasattr(self, "runs"):
            self.runs = {}
        if with_input not in self.runs:
            directory = os.path.join(self.directory, "with" if with_input else "without")
            os.mkdir(directory)
            if with_input:
                shutil.copy(EXAMPLE, directory)
            wrapper = [] if is_windows_program() else ["setarch", "-R"]
            completed = subprocess.run(wrapper + CONFIG.launcher + [CONFIG.program], input=b"\n",
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       cwd=directory, timeout=120)
            with open(os.path.join(directory, "heaptrc.trc"), "rb") as f:
                report = f.read()
            self.runs[with_input] = (completed.stdout.decode(), report.decode(), directory)
        return self.runs[with_input]

    def resolved(self, which):
        if CONFIG.addr2line is None:
            self.skipTest("no addr2line given")
        stdout, report, directory = self.run_once(False)
        with open(os.path.join(directory, "input.txt"), "w", newline="") as f:
            f.write(stdout if which == "stdout" else report)
        completed = subprocess.run([sys.executable, SCRIPT, "--addr2line", CONFIG.addr2line,
                                    CONFIG.program, os.path.join(directory, "input.txt")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                                   timeout=60, text=True)
        return completed.stderr + completed.stdout


SCENARIOS = {
    "ok-run": lambda test: test.run_once(True)[0],  # standard output of the shipped example's run
    "clean-report": lambda test: test.run_once(True)[1],  # and its heaptrc.trc
    "missing-input": lambda test: test.run_once(False)[0],  # standard output without an input file
    "missing-input-report": lambda test: test.run_once(False)[1],
    "resolved-error": lambda test: test.resolved("stdout"),  # the address script on each
    "resolved-report": lambda test: test.resolved("report"),
}
