#!/bin/sh
# Start-up cost of the executable against tmux, each pair timed in turn (A B A B ...) so that a
# change of load hits both alike:
#   `zorvane --version` against `tmux -V`, and
#   `zorvane list` against `tmux ls`, each against its running server with one live terminal
#   (a private daemon and a private tmux server in a temporary directory).
# Prints the median of each and their ratios; goal: at most 1.5 for both.
#
#   bench/cli/startup.sh [path/to/zorvane]   (default: build/zorvane)
#
# ZORVANE_BENCH_RUNS sets the number of pairs (default 200). Report `uptime` with the figures.
set -eu

bin=${1:-build/zorvane}
runs=${ZORVANE_BENCH_RUNS:-200}

if ! command -v tmux >/dev/null 2>&1; then
  echo "startup.sh: tmux is not installed" >&2
  exit 1
fi
if [ ! -x "$bin" ]; then
  echo "startup.sh: no executable at $bin (pass the path of the built zorvane)" >&2
  exit 1
fi
case $bin in
  /*) ;;
  *) bin=$(pwd)/$bin ;;
esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-startup-XXXXXX")
export ZORVANE_DAEMON_RUNTIME_DIR="$dir/run" ZORVANE_DAEMON_STATE_DIR="$dir/state" ZORVANE_HOME="$dir/home"
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir" TMUX_TMPDIR="$dir"
unset TMUX TMUX_PANE
mkdir -p "$HOME"
cleanup() {
  "$bin" daemon stop >/dev/null 2>&1 || true
  tmux -L bench kill-server >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$bin" terminal --detach --name bench --cwd "$dir" -- sleep 3600 >/dev/null
tmux -L bench new-session -d -s bench sleep 3600

python3 - "$runs" "$bin" <<'PY'
import statistics, subprocess, sys, time

runs, zorvane = int(sys.argv[1]), sys.argv[2]
pairs = [
    ("zorvane --version", [zorvane, "--version"], "tmux -V", ["tmux", "-V"]),
    ("zorvane list", [zorvane, "list"], "tmux ls", ["tmux", "-L", "bench", "ls"]),
]

def once(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

for name_a, a, name_b, b in pairs:
    for _ in range(10):  # warm-up: page cache, the daemon's first answers
        once(a), once(b)
    times_a, times_b = [], []
    for _ in range(runs):
        times_a.append(once(a))
        times_b.append(once(b))
    median_a, median_b = statistics.median(times_a), statistics.median(times_b)
    print(f"{name_a:18} median {median_a * 1e3:7.2f} ms | {name_b:8} median {median_b * 1e3:7.2f} ms"
          f" | ratio {median_a / median_b:.2f}x")
PY
