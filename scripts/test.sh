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
jobs=$(nproc)
ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
