#!/bin/sh
# Start-up cost of the executable: `zorvane --version` against `/bin/true`, both under hyperfine
# with warm-up runs. Prints both means and their ratio.
#
#   bench/cli/startup.sh [path/to/zorvane]   (default: build/zorvane)
#
# ZORVANE_BENCH_RUNS sets the number of timed runs per command (default 300).
set -eu

bin=${1:-build/zorvane}
runs=${ZORVANE_BENCH_RUNS:-300}

if ! command -v hyperfine >/dev/null 2>&1; then
  echo "startup.sh: hyperfine is not installed" >&2
  exit 1
fi
if [ ! -x "$bin" ]; then
  echo "startup.sh: no executable at $bin (pass the path of the built zorvane)" >&2
  exit 1
fi
# hyperfine runs the commands through a shell: a relative path must survive a directory change.
case $bin in
  /*) ;;
  *) bin=$(pwd)/$bin ;;
esac

json=$(mktemp "${TMPDIR:-/tmp}/zorvane-startup-XXXXXX.json")
trap 'rm -f "$json"' EXIT

# -N runs each command without an intermediate shell, so the shell's own start-up is not counted.
hyperfine -N --warmup 20 --runs "$runs" --style basic --export-json "$json" \
  "'$bin' --version" /bin/true

python3 - "$json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
zorvane, true = results[0], results[1]
print(f"zorvane --version: mean {zorvane['mean'] * 1e3:.3f} ms (stddev {zorvane['stddev'] * 1e3:.3f} ms)")
print(f"/bin/true:         mean {true['mean'] * 1e3:.3f} ms (stddev {true['stddev'] * 1e3:.3f} ms)")
print(f"ratio:             {zorvane['mean'] / true['mean']:.2f}x")
PY
