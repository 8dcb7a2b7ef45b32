#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh [--sanitize] [ninja targets...]
# The normal tree is build/; the sanitizer tree (ASan+UBSan) is build/asan/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir="$root/build/asan"
  flags+=(-DZORVANE_SANITIZE=ON)
fi
if [ -n "${CI:-}" ]; then
  flags+=(-DZORVANE_WERROR=ON)
fi
if [ ! -f "$dir/build.ninja" ] || [ -n "${CI:-}" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" -- "$@"
