#!/usr/bin/env python3
"""Turns the addresses of vantrel's call traces into routine names and source lines.

  scripts/resolve-addresses.py [--addr2line TOOL] [--load-address ADDRESS] EXECUTABLE [REPORT ...]

Reads the reports (the console's report of an escaped error or of a crash, or heaptrc.trc;
standard input when none is named) and writes them again, each call-trace line followed by the
routines that hold its address, innermost first, with their files and lines. EXECUTABLE is the
program that ran, with its debug information (for the Windows builds the exe in the build tree,
not the zip's). The toolchain's addr2line reads it: for a Windows exe the mingw-w64 one of its
width, else addr2line.

A call trace holds return addresses, each just after its call: each is looked up one byte back,
at the call. The faulting instruction of a crash, the first trace line after "Runtime error N at
$ADDRESS", is looked up as it is.

Where the program was loaded: wine loads a Windows exe at its preferred base, the addresses the
exe's debug information holds. Windows may place it elsewhere, and a position-independent Linux
build lies elsewhere each run: give --load-address with where it lay (its first byte). A Linux
build run under "setarch -R" lies at a fixed address, which this script assumes when the trace's
addresses lie there.
"""

import argparse
import re
import shutil
import signal
import subprocess
import sys

TRACE_LINE = re.compile(r"^  \$([0-9A-F]{8}|[0-9A-F]{16})\b")
RUNTIME_ERROR = re.compile(r"^Runtime error \d+ at \$([0-9A-F]+)")
# Where Linux puts a position-independent executable when address-space randomisation is off.
UNRANDOMISED_BASE = {64: 0x555555554000, 32: 0x56555000}


class Executable:
    """What the lookups need of the file: its format, width and link-time base."""

    def __init__(self, path):
        with open(path, "rb") as f:
            head = f.read(4096)
        self.path = path
        if head[:4] == b"\x7fELF":
            self.format, self.bits = "elf", 64 if head[4] == 2 else 32
            self.position_independent = int.from_bytes(head[16:18], "little") == 3  # ET_DYN
            self.image_base = 0
        elif head[:2] == b"MZ":
            pe = int.from_bytes(head[0x3C:0x40], "little")
            optional = pe + 24
            magic = int.from_bytes(head[optional:optional + 2], "little")
            self.format, self.bits = "pe", 64 if magic == 0x20B else 32
            self.position_independent = False
            if self.bits == 64:
                self.image_base = int.from_bytes(head[optional + 24:optional + 32], "little")
            else:
                self.image_base = int.from_bytes(head[optional + 28:optional + 32], "little")
        else:
            sys.exit(f"resolve-addresses: {path} is neither an ELF nor a PE executable")

    def addr2line(self):
        if self.format == "pe":
            return ("x86_64" if self.bits == 64 else "i686") + "-w64-mingw32-addr2line"
        return "addr2line"


def load_offset(executable, load_address, addresses):
    """What to subtract from a run's addresses to get the executable's own."""
    if load_address is not None:
        return load_address - executable.image_base
    if not executable.position_independent or not addresses:
        return 0  # nothing to place: a report without call traces comes back as it is
    base = UNRANDOMISED_BASE[executable.bits]
    if any(base <= a < base + (1 << 30) for a in addresses):
        print(f"resolve-addresses: taking the run for one under setarch -R, loaded at {base:#x}",
              file=sys.stderr)
        return base
    sys.exit("resolve-addresses: a position-independent executable, loaded elsewhere each run:"
             " run it under setarch -R, or give --load-address")


def lookups(lines):
    """The address to look up for each trace line, by line number."""
    found, faulting_next = {}, False
    for number, line in enumerate(lines):
        if RUNTIME_ERROR.match(line):
            faulting_next = True
            continue
        m = TRACE_LINE.match(line)
        if m:
            address = int(m.group(1), 16)
            found[number] = address if faulting_next else address - 1
            faulting_next = False
    return found


def resolve(tool, executable, addresses):
    """For each address the (routine, file:line) pairs of addr2line -f -i, innermost first."""
    command = [tool, "-a", "-f", "-i", "-e", executable.path]
    output = subprocess.run(command + ["0x%x" % a for a in addresses], stdout=subprocess.PIPE,
                            check=True).stdout.decode("utf-8", "replace").splitlines()
    # Each "0x..." line is followed by pairs of lines: a routine, then its file and line.
    frames = []
    for line in output:
        if line.startswith("0x"):
            frames.append([])
        elif not frames[-1] or len(frames[-1][-1]) == 2:
            frames[-1].append((line,))
        else:
            frames[-1][-1] += (line,)
    names = demangled([name for frame in frames for name, _ in frame], executable)
    return [[(next(names), where) for _, where in frame] for frame in frames]


def demangled(symbols, executable):
    """The routines' names without their parameter lists (c++filt -p). The i386 PE symbols keep
    the leading underscore of that format, which addr2line's own -C mishandles: it goes first."""
    if executable.format == "pe" and executable.bits == 32:
        symbols = [s[1:] if s.startswith("__Z") else s for s in symbols]
    if shutil.which("c++filt") is None or not symbols:
        return iter(symbols)
    output = subprocess.run(["c++filt", "-p"], input="\n".join(symbols).encode(),
                            stdout=subprocess.PIPE, check=True).stdout.decode()
    return iter(output.splitlines())


def shown_place(where):
    """The file's name alone, and no discriminator."""
    return re.sub(r" \(discriminator \d+\)$", "", where.rsplit("/", 1)[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("executable")
    parser.add_argument("reports", nargs="*")
    parser.add_argument("--addr2line", help="the toolchain's addr2line (default: by the exe)")
    parser.add_argument("--load-address", type=lambda text: int(text, 16),
                        help="where the program lay in the run, in hexadecimal")
    options = parser.parse_args()
    executable = Executable(options.executable)
    tool = options.addr2line or executable.addr2line()
    if shutil.which(tool) is None:
        sys.exit(f"resolve-addresses: {tool} is missing (it comes with the build's toolchain)")

    lines = []
    for name in options.reports or ["-"]:
        with (open(name, "rb") if name != "-" else sys.stdin.buffer) as f:
            lines += f.read().decode("latin-1").replace("\r\n", "\n").split("\n")
    wanted = lookups(lines)
    offset = load_offset(executable, options.load_address, list(wanted.values()))
    numbers = sorted(wanted)
    # Modulo the address width: an address below the load address lies outside the executable.
    own = [(wanted[n] - offset) % (1 << executable.bits) for n in numbers]
    frames = resolve(tool, executable, own) if numbers else []
    resolved = dict(zip(numbers, frames))
    if frames and all(name == "??" for frame in frames for name, _ in frame):
        print(f"resolve-addresses: no address lies in {executable.path}'s debug information: is it"
              " the executable that ran, with its debug information?", file=sys.stderr)
    for number, line in enumerate(lines):
        if number == len(lines) - 1 and line == "":
            break
        print(line)
        for depth, (name, where) in enumerate(resolved.get(number, [])):
            prefix = "      " if depth == 0 else "        inlined into "
            if name == "??":
                print(prefix + "?? (not in the executable's debug information)")
            else:
                print(f"{prefix}{name} at {shown_place(where)}")


if __name__ == "__main__":
    # A reader that stops early (`| head`) ends the script quietly, as it does other filters.
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
