#!/usr/bin/env bash
# Sets everything up, builds, and runs zorvane with the given arguments (default: --version).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" zorvane >&2
if [ "$#" -eq 0 ]; then
  set -- --version
fi
exec "$root/build/zorvane" "$@"
