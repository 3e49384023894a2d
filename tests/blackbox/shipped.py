"""What is handed out: paths that Windows can create, in the tree and in the Windows zips, the
zip followed as its README.txt says, under the Windows command interpreter, and what an install
puts where."""

import os
import re
import shutil
import subprocess
import zipfile

from fixture import CONFIG, NOT_OK_RUN, OK_RUN, ProgramTest, is_windows_program

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Names that Windows keeps for devices, whatever extension follows them.
RESERVED_NAMES = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"} | {
    f"{kind}{digit}" for kind in ("COM", "LPT") for digit in "123456789¹²³"}


def windows_name_faults(path):
    """Why Windows cannot create `path` ("/"-separated), or [] when it can."""
    faults = []
    for name in path.rstrip("/").split("/"):
        if name.split(".")[0].rstrip(" ").upper() in RESERVED_NAMES:
            faults.append(f"{name!r} is a reserved device name")
        if name.endswith((".", " ")):
            faults.append(f"{name!r} ends with a dot or a space")
        bad = sorted({c for c in name if c in '<>:"|?*\\' or ord(c) < 32})
        if bad:
            faults.append(f"{name!r} holds {''.join(bad)!r}")
    return faults


def assert_windows_can_create(test, paths, where):
    """Every path is one Windows can create, and no two differ only in case (Windows would make
    them one file)."""
    faults = {path: windows_name_faults(path) for path in paths}
    test.assertEqual({path: why for path, why in faults.items() if why}, {}, where)
    by_case = {}
    for path in paths:
        by_case.setdefault(path.rstrip("/").lower(), set()).add(path.rstrip("/"))
    test.assertEqual([names for names in by_case.values() if len(names) > 1], [],
                     f"{where}: paths that differ only in case")


class WindowsPaths(ProgramTest):
    """The rule itself, then every path of the tree."""

    def test_the_rule(self):
        cases = [
            ("examples/nul-byte/invaliduft8.txt", False),
            ("examples/nul/invaliduft8.txt", True),  # a device, as a folder too
            ("docs/Con.md", True),  # any case, any extension
            ("lpt9", True),
            ("com0", False),  # COM0 is no device
            ("examples/trailing./x", True),
            ("trailing ", True),
            ("a:b", True),
            ("what?", True),
            ("tab\there", True),
            ("nullable.txt", False),
        ]
        for path, faulty in cases:
            with self.subTest(path):
                self.assertEqual(bool(windows_name_faults(path)), faulty)

    def test_tree(self):
        if shutil.which("git") is None:
            self.skipTest("no git")
        listed = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        if listed.returncode != 0:
            self.skipTest("not a git checkout")
        paths = listed.stdout.decode("utf-8").split("\0")[:-1]
        self.assertIn("examples/invaliduft8.txt", paths)
        assert_windows_can_create(self, paths, "git ls-files")


def make_zips(test, into):
    """The build's zips as cpack makes them now, in `into`: {file name: zip path}."""
    if not (is_windows_program() and CONFIG.build_dir and CONFIG.cpack):
        test.skipTest("the zips of the Windows builds")
    subprocess.run([CONFIG.cpack, "--config", os.path.join(CONFIG.build_dir, "CPackConfig.cmake"),
                    "-B", into],
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True, timeout=300)
    return {name: os.path.join(into, name) for name in os.listdir(into) if name.endswith(".zip")}


def build_info(test):
    """The version and the commit of the build, from its build_info.h; the commit is the one the
    checkout is at, however often it moved since the build was configured."""
    with open(os.path.join(CONFIG.build_dir, "build_info", "build_info.h")) as f:
        defines = dict(re.findall(r'^#define VANTREL_(\w+) "(.*)"$', f.read(), re.M))
    head = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--short", "HEAD"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    expected = head.stdout.strip() if head.returncode == 0 else "unknown"
    test.assertEqual(defines["COMMIT"], expected,
                     "the checkout's commit (build again after a commit)")
    return defines["VERSION"], defines["COMMIT"]


class WindowsZips(ProgramTest):
    """The zip for users and the one with the debug information, as the build makes them."""

    def test_zip_paths_and_content(self):
        zips = make_zips(self, self.directory)
        program_zip = [name for name in zips if not re.search(r"-debug-\w+\.zip$", name)]
        debug_zip = [name for name in zips if name not in program_zip]
        self.assertEqual((len(program_zip), len(debug_zip)), (1, 1), sorted(zips))
        for name, path in zips.items():
            with self.subTest(name), zipfile.ZipFile(path) as archive:
                assert_windows_can_create(self, archive.namelist(), name)
        exes = {f"{program}.exe" for program in installed_programs()}
        with zipfile.ZipFile(zips[program_zip[0]]) as archive:
            files = {n for n in archive.namelist() if not n.endswith("/")}
            self.assertTrue(exes | {"README.txt", "invaliduft8.txt"} <= files, files)
            readme = archive.read("README.txt")
            contents = {exe: archive.read(exe) for exe in exes}
        with zipfile.ZipFile(zips[debug_zip[0]]) as archive:
            self.assertEqual(set(archive.namelist()), exes)
        # Each names the commit it was built from: the README, each program's version resource,
        # the name of the debug zip.
        version, commit = build_info(self)
        self.assertIn(b"Built from commit %s of the sources" % commit.encode(), readme)
        for exe, content in contents.items():
            self.assertIn(f"{version} (commit {commit})".encode("utf-16-le"), content, exe)
            self.assertIn(exe.encode("utf-16-le"), content, "the version resource's file name")
        self.assertTrue(debug_zip[0].endswith(f"-debug-{commit}.zip"), debug_zip)

    def test_examples_as_the_readme_says(self):
        """Unpacked, the zip works as its README.txt tells: the commands of its examples typed
        in a console (cmd) in the zip's folder, the first for the example beside the program,
        the second, with each folder of the README's table in place of its own, for the rest."""
        zips = make_zips(self, os.path.join(self.directory, "zips"))
        folder = os.path.join(self.directory, "unpacked")
        with zipfile.ZipFile(next(p for n, p in zips.items() if "-debug-" not in n)) as archive:
            archive.extractall(folder)
        with open(os.path.join(folder, "README.txt"), encoding="utf-8", newline="") as f:
            readme = f.read()
        self.assertNotIn("\n", readme.replace("\r\n", ""), "README.txt has CR LF line ends")
        blocks = command_blocks(readme)
        self.assertEqual(blocks, [["vantrel.exe"], ["cd examples\\tab", "..\\..\\vantrel.exe"],
                                  ["vantrel-check.exe examples\\tab\\invaliduft8.txt"]],
                         "the README's commands changed: update this test")
        listed = re.findall(r"^  (examples\\[^ ]+) ", readme, re.M)
        shipped = sorted(os.path.relpath(d, folder).replace(os.sep, "\\")
                         for d, _, names in os.walk(os.path.join(folder, "examples"))
                         if "invaliduft8.txt" in names)
        self.assertEqual(sorted(listed), shipped, "the README's table lists every example")
        runs = [(".", blocks[0], OK_RUN)] + [
            (example, [f"cd {example}", blocks[1][1]], NOT_OK_RUN) for example in listed]
        for example, commands, verdict in runs:
            with self.subTest(example):
                stdout, status = self.run_in_console(folder, commands)
                self.assertEqual((stdout, status), (verdict, 0))
                report = os.path.join(folder, *example.split("\\"), "heaptrc.trc")
                self.assertTrue(os.path.isfile(report), report)
        with self.subTest("the checker"):
            stdout, status = self.run_in_console(folder, blocks[2])
            self.assertEqual(status, 1)
            self.assertRegex(stdout, rb"^examples\\tab\\invaliduft8\.txt: NotOK: line 1, column 5, "
                             rb"byte 4: control byte 0x09: the routine writes it as \"#9\"\r?\n$")

    def run_in_console(self, folder, commands):
        """Types `commands` into the console as a batch file does (without echoing them), the
        closing prompt answered with Enter; returns standard output and the exit status."""
        with open(os.path.join(folder, "typed.bat"), "w", newline="\r\n") as f:
            f.write("\n".join(["@echo off", *commands, ""]))
        completed = subprocess.run(CONFIG.launcher + ["cmd", "/c", "typed.bat"], input=b"\r\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder,
                                   timeout=120)
        os.remove(os.path.join(folder, "typed.bat"))
        return completed.stdout, completed.returncode


def command_blocks(text):
    """The blocks of lines indented by four spaces, as lists of their commands."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    ") and line.strip():
            current.append(line.strip())
        elif current:
            blocks.append(current)
            current = []
    return blocks


class Install(ProgramTest):
    """cmake --install on Linux: the usual directories of a prefix, for every program."""

    def test_install_layout(self):
        if is_windows_program() or not (CONFIG.build_dir and CONFIG.cmake):
            self.skipTest("the install of the Linux builds")
        subprocess.run([CONFIG.cmake, "--install", CONFIG.build_dir, "--prefix", self.directory],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=True, timeout=120)
        installed = {os.path.relpath(os.path.join(d, n), self.directory)
                     for d, _, names in os.walk(self.directory) for n in names}
        programs = installed_programs()
        expected = {f"bin/{program}" for program in programs} | {"share/doc/vantrel/README.md"}
        expected |= {f"share/man/man1/{program}.1" for program in programs
                     if os.path.isfile(os.path.join(SOURCE_DIR, "docs", f"{program}.1"))}
        self.assertEqual(installed, expected)
        for program in programs:
            self.assertTrue(os.access(os.path.join(self.directory, "bin", program), os.X_OK))


def installed_programs():
    """The programs that the top CMakeLists.txt installs (VANTREL_PROGRAMS)."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^set\(VANTREL_PROGRAMS ([^)]*)\)", f.read(), re.M).group(1).split()
