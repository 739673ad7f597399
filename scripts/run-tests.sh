#!/usr/bin/env bash
# Usage: scripts/run-tests.sh BUILD_DIR [CTEST_OPTION...]
# Runs the tests of a configured and built tree. Tests that judge real time (label
# timing-sensitive) get one more try on a loaded machine; a real fault fails twice. Every other
# test runs once. The options (a label selection, say) go to both runs.
set -euo pipefail
build_dir=$1
shift
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 "$@" -LE timing-sensitive || status=$?
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600 "$@" -L timing-sensitive \
  --repeat until-pass:2 || status=$?
exit "$status"
