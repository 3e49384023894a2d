#!/bin/sh
# Runs a libFuzzer target for VANTREL_FUZZ_SECONDS seconds, read from the environment when the
# test runs, or else for the build's default:
#   run_for_seconds.sh DEFAULT_SECONDS TARGET [LIBFUZZER OPTION OR CORPUS]...
seconds=${VANTREL_FUZZ_SECONDS:-$1}
target=$2
shift 2
exec "$target" -max_total_time="$seconds" "$@"
