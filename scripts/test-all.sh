#!/usr/bin/env bash
# Builds every preset once and runs all its tests: unit tests and the black-box suite.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=(${VANTREL_PRESETS:-linux-x64})
for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
