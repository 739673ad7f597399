#!/usr/bin/env bash
# Usage: scripts/run-tests.sh BUILD_DIR [CTEST_OPTION...]
# Runs the tests of a configured and built tree. Tests that judge real time (label
# timing-sensitive) get one more try on a loaded machine; a real fault fails twice. Every other
# test runs once. The options (a label selection, say) go to both runs.
set -euo pipefail
build_dir=$1
shift
status=0
# The tests that do not judge real time spend much of their time waiting on sockets and timers:
# on a machine of few cores they run four at once.
untimed_jobs=$(nproc)
[ "$untimed_jobs" -ge 4 ] || untimed_jobs=4
ctest --test-dir "$build_dir" --output-on-failure -j "$untimed_jobs" --timeout 600 "$@" -LE timing-sensitive || status=$?
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 "$@" -L timing-sensitive \
  --repeat until-pass:2 || status=$?
exit "$status"
