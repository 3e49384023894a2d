"""The loader: where its input/output checks land in the call traces of the 32-bit builds."""

import os

from fixture import (CONFIG, ProgramTest, expected_missing_file_trace, is_windows_program,
                     named_part, parse_error_report, source_line, user_for_file_modes)


def source_lines():
    with open(CONFIG.source, encoding="utf-8") as f:
        return f.read().split("\n")


def check_after(number):
    """The number of the first input/output check after the program's source line `number`."""
    lines = source_lines()
    return next(n for n in range(number + 1, len(lines) + 1) if "InOutCheck();" in lines[n - 1])


def end_of_block(number):
    """The number of the line that closes the block opened on the program's source line
    `number`."""
    lines = source_lines()
    opening = lines[number - 1]
    closing = opening[:len(opening) - len(opening.lstrip())] + "}"
    return next(n for n in range(number + 1, len(lines) + 1) if lines[n - 1] == closing)


class LoaderCheckLines(ProgramTest):
    """32-bit builds: the loader's input/output checks are inlined into FavLoadFromFile, so an
    error they raise comes from inlined code; the trace names the check's line in the program's
    source, in the escaped error's report and in the traces of the blocks the error left."""

    def setUp(self):
        if CONFIG.address_digits != 8:
            self.skipTest("only the 32-bit builds name routines and lines")
        super().setUp()

    def assert_raised_by_check(self, run, message, check_line):
        expected = ([b"FAVLOADFROMFILE, line %d of vantrel.cpp" % check_line]
                    + expected_missing_file_trace()[1:])
        trace = parse_error_report(self, run.stdout, b"EInOutError", message)
        self.assertEqual([named_part(line) for line in trace], expected)
        blocks = run.report.split(b"Call trace for block $")[1:]
        self.assertTrue(blocks, run.report)
        for block in blocks:  # after the block's line and its content's two lines
            named = [n for n in map(named_part, block.split(b"\r\n")[3:]) if n]
            self.assertTrue(named, block)
            self.assertEqual(named, expected[:len(named)], block)
        self.assertEqual(run.status, 203)

    def test_unreadable_input_file(self):
        self.write("invaliduft8.txt", b"abc")
        os.chmod(os.path.join(self.directory, "invaliduft8.txt"), 0)
        run = self.run_program(user=user_for_file_modes())
        self.assert_raised_by_check(run, b"File not open",
                                    check_after(source_line("} catch (const Exception&) {")))

    def test_input_file_whose_read_fails(self):
        """The input opens but cannot be read: it is the reading process's own memory, where
        offset 0 is mapped to nothing, so the system reports an input/output error (EIO). The
        end-of-text test meets it first, which ends the loop; the check after the loop raises."""
        if not os.path.exists("/proc/self/mem"):
            self.skipTest("no /proc/self/mem")
        os.symlink("/proc/self/mem", os.path.join(self.directory, "invaliduft8.txt"))
        run = self.run_program()
        # The Linux builds read EIO as a device read fault (30), code 161; wine reports it as
        # "device not ready" (21), code 152.
        code = 152 if is_windows_program() else 161
        self.assert_raised_by_check(run, b"Unknown Run-Time error : %d" % code,
                                    check_after(end_of_block(source_line("while (!Eof(MyFile))"))))
