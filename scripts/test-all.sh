#!/usr/bin/env bash
# Checks the tree's formatting, then builds every preset once and runs all its tests (unit
# tests, the black-box suite and the fuzz targets), each preset's tests in parallel: native
# Linux x86-64 (also with sanitizers, and with libFuzzer running each fuzz target for
# VANTREL_FUZZ_SECONDS seconds from the environment, default 60) and i386, and the two Windows
# builds under wine.
# VANTREL_PRESETS="linux-x64" limits the run to the presets named. VANTREL_JOBS=N runs N tests at
# a time and builds with N jobs (by default 8 tests at a time, or CTEST_PARALLEL_LEVEL's count, and
# Ninja's own number of build jobs). The Debian packages those presets need are installed first
# where they are missing (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# ctest takes its count of parallel tests from CTEST_PARALLEL_LEVEL, under presets and workflows
# too; cmake --build its count of jobs from CMAKE_BUILD_PARALLEL_LEVEL.
if [ -n "${VANTREL_JOBS:-}" ]; then
  export CTEST_PARALLEL_LEVEL="$VANTREL_JOBS" CMAKE_BUILD_PARALLEL_LEVEL="$VANTREL_JOBS"
else
  export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-8}"
fi
presets=(${VANTREL_PRESETS:-linux-x64 linux-x64-asan linux-x64-fuzz linux-x86 windows-x64 windows-x86})
scripts/install-deps.sh "${presets[@]}"
scripts/check-format.sh
export WINEPREFIX="$PWD/build/wineprefix"  # the Windows presets share one prefix
stop_wine() { command -v wineserver >/dev/null && wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
