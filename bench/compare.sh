#!/usr/bin/env bash
# Whole-process comparison, side by side in one run. A small file: vantrel against a trivial C++
# program built with the same toolchain (bench/trivial.cpp) and isutf8 (Debian's moreutils), for
# each build given, as most runs check a small file and pay mainly for starting the process; they
# run by turns, a round at a time (bench/interleave.cpp, built here with g++).
# Large inputs: vantrel against isutf8 and cat, with each ratio and vantrel's peak memory. Every
# row is named (hyperfine --command-name for the large inputs): "vantrel BUILD", "vantrel-check BUILD", "trivial BUILD",
# "isutf8", "cat". Where the build has bench/memory_floor (the file read into fresh memory, copied
# and compared: what the memory of a run costs by itself) and bench/join_floor (the file read in
# pieces, its lines joined by CR LF in one pass and the routine run: what a run costs without
# reading a line at a time), vantrel and they also run by turns, since the cost of fresh memory
# drifts with what the machine did just before.
#
#   bench/compare.sh [PROGRAM ...]  (default build/linux-x64/vantrel and, where built,
#                                    build/linux-x86/vantrel and build/windows-x86/vantrel.exe;
#                                    needs hyperfine, moreutils, time, file and g++:
#                                    scripts/install-deps.sh bench)
# A Windows build runs under wine (the presets' prefix, build/wineprefix), in the small-file row
# only. SIZE_MIB (default 1024) sets the size of the three one-line inputs and of the 80-byte
# mixed lines; the 25-byte lines are a quarter of it, the two degenerate shapes (line ends only,
# and "a" LF lines) about a tenth. INPUTS (default all) names the inputs to run; "small" is the
# small file. The inputs are written to a temporary directory and removed afterwards.
# vantrel-check, where built beside a program, has rows of its own: beside the trivial program on
# the small file, and beside isutf8 on a clean line of 1.2 GiB ("clean-line", scaled by SIZE_MIB
# like the others) and, with -v (the whole text counted), on the 25-byte lines; its peak memory
# is shown too.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($#)); then
  programs=("$@")
else
  programs=(build/linux-x64/vantrel)
  for built in build/linux-x86/vantrel build/windows-x86/vantrel.exe; do
    [[ -x $built ]] && programs+=("$built")
  done
fi
for i in "${!programs[@]}"; do programs[i]=$(realpath -m "${programs[i]}"); done
program=${programs[0]}

# Everything the runs need, before gigabytes of input are written.
missing=()
for tool in hyperfine isutf8 python3 file g++; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x /usr/bin/time ]] || missing+=("/usr/bin/time (GNU time)")
if ((${#missing[@]})); then
  echo "compare: missing ${missing[*]}; scripts/install-deps.sh bench installs them" >&2
  exit 1
fi
for p in "${programs[@]}"; do
  if [[ ! -x $p ]]; then
    echo "compare: no program $p; build it first (cmake --build --preset linux-x64)" >&2
    exit 1
  fi
done

floors=()
for floor in memory_floor join_floor; do
  [[ -x $(dirname "$program")/bench/$floor ]] && floors+=("$(dirname "$program")/bench/$floor")
done
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

label() {  # the build a program belongs to: its build directory's name
  basename "$(dirname "$1")"
}

is_windows() {
  [[ $1 == *.exe ]]
}

checker_of() {  # the checker built beside a program
  if is_windows "$1"; then echo "$(dirname "$1")/vantrel-check.exe"; else echo "$(dirname "$1")/vantrel-check"; fi
}

# The trivial program built as the program was: the same compiler, word size and linking (the
# Linux builds link the C++ run-time in, with their variables sorted by alignment).
build_trivial() {  # program, output
  local kind linux=(-O2 -fdata-sections -static-libstdc++ -static-libgcc -Wl,--sort-section=alignment)
  kind=$(file -b "$1")
  case "$kind" in
    "PE32+"*) x86_64-w64-mingw32-g++-posix -O2 -static bench/trivial.cpp -o "$2" ;;
    PE32*) i686-w64-mingw32-g++-posix -O2 -static bench/trivial.cpp -o "$2" ;;
    "ELF 32-bit"*) g++ -m32 "${linux[@]}" bench/trivial.cpp -o "$2" ;;
    *) g++ "${linux[@]}" bench/trivial.cpp -o "$2" ;;
  esac
}

# The small file: each build and its trivial program, then isutf8, run by turns (bench/interleave:
# each once a round, in a shuffled order), since a start that takes well under a millisecond
# drifts between batches by more than the differences looked for; a Windows program and its
# trivial one both start through wine.
compare_small() {
  local dir=$work/small args=() names=() i=0 runner trivial
  mkdir -p "$dir"
  printf 'hello' >"$dir/invaliduft8.txt"
  g++ -O2 -std=c++20 bench/interleave.cpp -o "$work/interleave"
  for p in "${programs[@]}"; do
    runner=""
    if is_windows "$p"; then
      runner="wine "
      scripts/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1  # the prefix and its server up
    fi
    trivial=$work/trivial-$i
    is_windows "$p" && trivial+=.exe
    build_trivial "$p" "$trivial"
    args+=("vantrel $(label "$p")" "$runner$p")
    args+=("trivial $(label "$p")" "$runner$trivial")
    if [[ -x $(checker_of "$p") ]]; then
      args+=("vantrel-check $(label "$p")" "$runner$(checker_of "$p") invaliduft8.txt")
    fi
    names+=("$(label "$p")")
    i=$((i + 1))
  done
  args+=(isutf8 "isutf8 $dir/invaliduft8.txt")
  echo
  echo "=== small (5 bytes, one line), ${SMALL_RUNS:-300} rounds"
  (cd "$dir" && "$work/interleave" "${SMALL_RUNS:-300}" "${args[@]}") >"$work/small.tsv"
  python3 - "$work/small.tsv" "${names[@]}" <<'PY'
import sys
results = dict((name, float(median)) for name, median in
               (line.rstrip("\n").split("\t") for line in open(sys.argv[1])))
for name, median in results.items():
    print(f"{name:32} {median * 1e3:.3f} ms")
for name in sys.argv[2:]:
    v, t = results[f"vantrel {name}"], results[f"trivial {name}"]
    print(f"medians, {name}: vantrel {v * 1e3:.2f} ms   = {v / t:.2f} x trivial ({t * 1e3:.2f} ms)"
          f"   = {v / results['isutf8']:.2f} x isutf8 ({results['isutf8'] * 1e3:.2f} ms)")
    if f"vantrel-check {name}" in results:
        c = results[f"vantrel-check {name}"]
        print(f"medians, {name}: vantrel-check {c * 1e3:.2f} ms   = {c / t:.2f} x trivial"
              f"   (target <= 1.3)")
PY
}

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
chunk = chunks["mixed" if kind in ("bad", "clean-line") else kind]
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

inputs=${INPUTS:-small ascii mixed bad lines mixed-lines ends a-lines clean-line}
declare -A sizes=([ascii]=$((size_mib << 20)) [mixed]=$((size_mib << 20)) [bad]=$((size_mib << 20))
  [lines]=$((size_mib << 18)) [mixed-lines]=$((size_mib << 20))
  [ends]=$((size_mib * 100 << 10)) [a-lines]=$((size_mib * 100 << 10))
  [clean-line]=$((size_mib * 1200 << 10)))
large=()
for name in $inputs; do [[ $name == small ]] || large+=("$name"); done
# The large inputs run on the Linux builds; the first of them is the one compared by turns.
linux=()
for p in "${programs[@]}"; do is_windows "$p" || linux+=("$p"); done
echo "Writing inputs to $work ..."
for name in "${large[@]}"; do make_input "$name" "${sizes[$name]}" "$name"; done

[[ " $inputs " == *" small "* ]] && compare_small

# The checker beside isutf8: a clean line, and the whole text of the 25-byte lines counted.
compare_checker() {  # input, target ratio, checker options...
  local name=$1 target=$2 dir=$work/$1 args=() p checker
  shift 2
  for p in "${linux[@]}"; do
    checker=$(checker_of "$p")
    [[ -x $checker ]] || continue
    args+=(--command-name "vantrel-check $(label "$p")" "$checker $* $dir/invaliduft8.txt >/dev/null || true")
  done
  ((${#args[@]})) || return 0
  echo
  echo "=== vantrel-check $* on $name ($(du -h "$dir/invaliduft8.txt" | cut -f1))"
  hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic --export-json "$work/check-$name.json" \
    "${args[@]}" --command-name isutf8 "isutf8 $dir/invaliduft8.txt >/dev/null || true" |
    grep -E "^Benchmark|±| ran$" || true
  python3 - "$work/check-$name.json" "$target" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for command, v in results.items():
    if command.startswith("vantrel-check"):
        print(f"medians: {command} {v:.3f} s   = {v / results['isutf8']:.2f} x isutf8"
              f"   (target <= {sys.argv[2]})")
PY
  for p in "${linux[@]}"; do
    checker=$(checker_of "$p")
    [[ -x $checker ]] || continue
    peak_kib=$( (/usr/bin/time -f %M "$checker" "$@" "$dir/invaliduft8.txt" 2>&1 >/dev/null || true) | tail -1)
    echo "vantrel-check $(label "$p") peak memory $((peak_kib / 1024)) MiB"
  done
}

for name in "${large[@]}"; do
  dir="$work/$name"
  if [[ $name == clean-line ]]; then
    compare_checker clean-line 0.5
    continue
  fi
  [[ $name == lines ]] && compare_checker lines 1.0 -v
  echo
  echo "=== $name ($(du -h "$dir/invaliduft8.txt" | cut -f1))"
  cat "$dir/invaliduft8.txt" >/dev/null  # warm the page cache
  args=()
  for p in "${linux[@]}"; do
    args+=(--command-name "vantrel $(label "$p")" "cd $dir && $p </dev/null >/dev/null")
  done
  hyperfine --warmup 1 --runs "${RUNS:-5}" --style basic --export-json "$work/$name.json" "${args[@]}" \
    --command-name isutf8 "isutf8 $dir/invaliduft8.txt >/dev/null || true" \
    --command-name cat "cat $dir/invaliduft8.txt >/dev/null" | grep -E "^Benchmark|±| ran$" || true
  python3 - "$work/$name.json" <<'PY'
import json, sys
# Medians: a run that meets memory the machine's host has just taken back costs seconds more,
# and a few such runs would make a mean say little about the rest.
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for command, v in results.items():
    if command.startswith("vantrel"):
        print(f"medians: {command} {v:.3f} s   = {v / results['isutf8']:.2f} x isutf8"
              f"   = {v / results['cat']:.2f} x cat")
PY
  if ((${#floors[@]})) && [[ ${linux[0]} == "$program" ]]; then
    python3 - "$dir" "$program" "${RUNS:-5}" "${floors[@]}" <<'PY'
import os, statistics, subprocess, sys, time
work, program, runs, floors = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
commands = {"vantrel": [program]}
commands.update({os.path.basename(f): [f, "invaliduft8.txt"] for f in floors})
times = {name: [] for name in commands}
for _ in range(runs):
    for name, command in commands.items():
        start = time.perf_counter()
        subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        times[name].append(time.perf_counter() - start)
medians = {name: statistics.median(t) for name, t in times.items()}
v = medians.pop("vantrel")
print(f"by turns, medians: vantrel {v:.3f} s" +
      "".join(f", {name} {f:.3f} s = {v / f:.2f} x" for name, f in medians.items()))
PY
  fi
  file_kib=$(($(stat -c %s "$dir/invaliduft8.txt") / 1024))
  for p in "${linux[@]}"; do
    peak_kib=$(cd "$dir" && /usr/bin/time -f %M "$p" </dev/null 2>&1 >/dev/null | tail -1)
    python3 -c "print(f'vantrel $(label "$p") peak memory {$peak_kib / 1024:.0f} MiB = {$peak_kib / $file_kib:.2f} x file size')"
  done
done
