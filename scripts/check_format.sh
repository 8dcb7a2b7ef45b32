#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file drifts from .clang-format.
# Usage: check_format.sh SOURCE_DIR
set -euo pipefail
cd "$1"
drift=$(git ls-files -z '*.cpp' '*.hpp' | xargs -0 -P "$(nproc)" -n 50 clang-format --dry-run 2>&1 \
  | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' | cut -d: -f1 | sort -u || true)
if [ -n "$drift" ]; then
  echo "These files drift from .clang-format (run clang-format -i on them):"
  echo "$drift"
  exit 1
fi
echo "formatting: every file holds"
