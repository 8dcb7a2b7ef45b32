#!/bin/sh
# The second GET /api/run-resources of a run folder of 100,000 files (a few hundred with editors
# of their own), when the resolver's cache holds every answer, against `find RUN -type f` listing
# the same folder; prints both times and their ratio (the goal: at most 3).
#
#   bench/app/run_resources.sh BUILD_DIR
# ZORVANE_BENCH_FILES (default 100000) sets the folder's size.
set -eu

build=${1:?usage: run_resources.sh BUILD_DIR}
files=${ZORVANE_BENCH_FILES:-100000}
for tool in python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run_resources.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/zorvane" ] || { echo "run_resources.sh: build zorvane first" >&2; exit 1; }

bench=run_resources.sh
. "$(dirname "$0")/lib.sh"
bench_work resources

# 100 folders of plain files, one in every 300 files a Markdown note.
python3 - "$work/root/run" "$files" <<'PY'
import os, sys
run, count = sys.argv[1], int(sys.argv[2])
os.makedirs(run)
with open(os.path.join(run, "run.json"), "w") as f:
    f.write('{"schema":"zorvane.run","schema_version":2,"id":"bench"}')
for i in range(count - 1):
    folder = os.path.join(run, "d%03d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%06d.%s" % (i, "md" if i % 300 == 0 else "txt")), "w") as f:
        f.write("x")
PY

start_app "$work/root"
port=$app_port
url="http://127.0.0.1:$port/api/run-resources?path=run%2Frun.json"

curl -sf -o "$work/first.json" "$url"
second=$(curl -sf -o "$work/second.json" -w '%{time_total}' "$url")
listed=$(grep -o '"kind":"markdown"' "$work/second.json" | wc -l)
start=$(date +%s.%N)
find "$work/root/run" -type f >/dev/null
end=$(date +%s.%N)
python3 - "$second" "$start" "$end" "$listed" "$files" <<'PY'
import sys
second, start, end, listed, files = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
find = end - start
print(f"files {files}, listed {listed} notes")
print(f"second /api/run-resources {second * 1000:.1f} ms, find -type f {find * 1000:.1f} ms, ratio {second / find:.2f} (goal <= 3)")
PY
