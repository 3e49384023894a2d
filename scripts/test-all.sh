#!/usr/bin/env bash
# Checks the tree's formatting, then builds every preset once and runs all its tests (unit
# tests, the black-box suite and the fuzz targets), each preset's tests in parallel: native
# Linux x86-64 (also with sanitizers, and with libFuzzer running each fuzz target for
# VANTREL_FUZZ_SECONDS, default 60) and i386, and the two Windows builds under wine.
# VANTREL_PRESETS="linux-x64" limits the run to the presets named. The Debian packages those
# presets need are installed first where they are missing (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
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
