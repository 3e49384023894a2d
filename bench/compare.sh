#!/usr/bin/env bash
# Whole-process comparison: vantrel against isutf8 (Debian's moreutils) and cat on large inputs,
# side by side in one run, with each ratio and vantrel's peak memory. Where the build has
# bench/memory_floor (the file read into fresh memory, copied and compared: what the memory of a
# run costs by itself), vantrel and it also run by turns, since the cost of fresh memory drifts
# with what the machine did just before.
#
#   bench/compare.sh [PROGRAM]     (default build/linux-x64/vantrel; needs hyperfine, moreutils
#                                   and time: scripts/install-deps.sh bench)
# SIZE_MIB (default 1024) sets the size of the three one-line inputs and of the 80-byte mixed
# lines; the 25-byte lines are a quarter of it, the two degenerate shapes (line ends only, and
# "a" LF lines) about a tenth. INPUTS (default all) names the inputs to run. The inputs are
# written to a temporary directory and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath -m "${1:-build/linux-x64/vantrel}")

# Everything the runs need, before gigabytes of input are written.
missing=()
for tool in hyperfine isutf8 python3; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=("/usr/bin/time (GNU time)")
if ((${#missing[@]})); then
  echo "compare: missing ${missing[*]}; scripts/install-deps.sh bench installs them" >&2
  exit 1
fi
if [[ ! -x $program ]]; then
  echo "compare: no program $program; build it first (cmake --build --preset linux-x64)" >&2
  exit 1
fi

floor=$(dirname "$program")/bench/memory_floor
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_input() {  # name, then a python expression for the bytes of one repeated chunk
  mkdir -p "$work/$1"
  python3 - "$work/$1/invaliduft8.txt" "$2" "$3" <<'PY'
import random, sys
path, size, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# Mixed text: words and 2-, 3- and 4-byte characters in equal shares, in no regular order.
random.seed(1)
mixed_pieces = ["word ", "\u00e9", "\u20ac", "\U0001F600"]
def mixed_line():  # 80 bytes with its LF
    line = b""
    while True:
        piece = random.choice(mixed_pieces).encode()
        if len(line) + len(piece) > 79:
            return line + b" " * (79 - len(line)) + b"\n"
        line += piece
chunks = {
    "ascii": b"The quick brown fox jumps over the lazy dog. " * 1000,
    "mixed": "".join(random.choice(mixed_pieces) for _ in range(8000)).encode(),
    "lines": b"a line of about 25 bytes\n" * 4000,
    "mixed-lines": b"".join(mixed_line() for _ in range(1000)),
    "ends": b"\n" * 100000,
    "a-lines": b"a\n" * 50000,
}
chunk = chunks["mixed" if kind == "bad" else kind]
with open(path, "wb") as f:
    written = 0
    while written + len(chunk) <= size:
        f.write(chunk)
        written += len(chunk)
    tail = chunk[: size - written]
    while tail and (tail[-1] & 0xC0) == 0x80 or (tail and tail[-1] >= 0xC0):
        tail = tail[:-1]  # end on a whole sequence
    f.write(tail)
if kind == "bad":
    with open(path, "r+b") as f:
        f.seek(-100, 2)
        f.write(b"\xff")
PY
}

inputs=${INPUTS:-ascii mixed bad lines mixed-lines ends a-lines}
declare -A sizes=([ascii]=$((size_mib << 20)) [mixed]=$((size_mib << 20)) [bad]=$((size_mib << 20))
  [lines]=$((size_mib << 18)) [mixed-lines]=$((size_mib << 20))
  [ends]=$((size_mib * 100 << 10)) [a-lines]=$((size_mib * 100 << 10)))
echo "Writing inputs to $work ..."
for name in $inputs; do make_input "$name" "${sizes[$name]}" "$name"; done

for name in $inputs; do
  dir="$work/$name"
  echo
  echo "=== $name ($(du -h "$dir/invaliduft8.txt" | cut -f1))"
  cat "$dir/invaliduft8.txt" >/dev/null  # warm the page cache
  hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic --export-json "$work/$name.json" \
    --command-name vantrel "cd $dir && $program </dev/null >/dev/null" \
    --command-name isutf8 "isutf8 $dir/invaliduft8.txt >/dev/null || true" \
    --command-name cat "cat $dir/invaliduft8.txt >/dev/null" | grep -E "Time|±" || true
  python3 - "$work/$name.json" <<'PY'
import json, sys
# Medians: a run that meets memory the machine's host has just taken back costs seconds more,
# and a few such runs would make a mean say little about the rest.
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
v = results["vantrel"]
print(f"medians: vantrel {v:.3f} s   = {v / results['isutf8']:.2f} x isutf8   = {v / results['cat']:.2f} x cat")
PY
  if [[ -x $floor ]]; then
    python3 - "$dir" "$program" "$floor" "${RUNS:-5}" <<'PY'
import statistics, subprocess, sys, time
work, program, floor, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
commands = {"vantrel": [program], "memory_floor": [floor, "invaliduft8.txt"]}
times = {name: [] for name in commands}
for _ in range(runs):
    for name, command in commands.items():
        start = time.perf_counter()
        subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
v, f = (statistics.median(times[name]) for name in commands)
print(f"by turns, medians: vantrel {v:.3f} s, memory_floor {f:.3f} s   = {v / f:.2f} x memory_floor")
PY
  fi
  peak_kib=$(cd "$dir" && /usr/bin/time -f %M "$program" </dev/null 2>&1 >/dev/null | tail -1)
  file_kib=$(( $(stat -c %s "$dir/invaliduft8.txt") / 1024 ))
  python3 -c "print(f'vantrel peak memory {$peak_kib / 1024:.0f} MiB = {$peak_kib / $file_kib:.2f} x file size')"
done
