#!/usr/bin/env bash
# Sets everything up, builds, and runs every test.
# Usage: scripts/test.sh [--sanitize] [extra ctest arguments, e.g. -L unit or -R Frame]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
dir="$root/build"
build_flags=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir="$root/build/asan"
  build_flags+=(--sanitize)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
"$root/scripts/build.sh" "${build_flags[@]}"
cd "$dir"
# Twice the cores: many tests spend most of their time waiting on processes and sockets.
jobs=$(( $(nproc) * 2 ))
status=0
ctest --output-on-failure --no-tests=error -j "$jobs" "$@" || status=$?
# A failing test's output scrolls past among hundreds of others: its failures again, last.
failed=Testing/Temporary/LastTestsFailed.log
if [ "$status" -ne 0 ] && [ -s "$failed" ]; then
  echo "Where the failed tests failed:"
  cut -d: -f2- "$failed" | while read -r name; do
    echo "== $name"
    awk -v name="$name" '$2 == "Test:" && $3 == name { on = 1; next } /^<end of output>$/ { on = 0 } on' \
      Testing/Temporary/LastTest.log | { grep -E -A3 "Failure$|xception|rror:" || true; } | grep -v "^--$" | cut -c1-300 | head -12
  done
fi
exit "$status"
