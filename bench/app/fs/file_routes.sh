#!/bin/sh
# The workspace file routes of `zorvane app` against their yardsticks, in one run, warm cache:
#   - GET /api/fs/tree?depth=4 of 100,000 files within four levels against `find W -maxdepth 4`
#     printing the same names piped to `sort -f` (the listing is sorted, case folded; goal: at most
#     1.5 times its time), and with resolve_metadata=true against `find -printf` of size and time
#     piped to `sort -f` (goal: at most 2 times). The bare `find` times are shown beside: find
#     neither sorts nor encodes, so a ratio to it alone overstates the listing's cost.
#   - GET /api/fs/raw of a 64 MiB image against bare_http_server sending it as an http::file_body
#     (goal: at least 0.7 of its throughput), with /api/fs/file paging it at 2 MiB beside.
# Times are hyperfine means (curl and find both start a process per run); throughputs are wrk's.
#
#   bench/app/fs/file_routes.sh BUILD_DIR
# ZORVANE_BENCH_RUNS (default 10) sets the timed runs of each listing, ZORVANE_BENCH_SECONDS
# (default 10) and ZORVANE_BENCH_CONNECTIONS (default 1, one viewer) the load of each download.
set -eu

build=${1:?usage: file_routes.sh BUILD_DIR}
runs=${ZORVANE_BENCH_RUNS:-10}
seconds=${ZORVANE_BENCH_SECONDS:-10}
connections=${ZORVANE_BENCH_CONNECTIONS:-1}
# The app's event-loop threads (app/serve.cpp).
server_threads=4
image_bytes=67108864
page=2097152

for tool in wrk hyperfine python3 curl find; do
  command -v "$tool" >/dev/null 2>&1 || { echo "file_routes.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/zorvane" ] && [ -x "$build/bench/app/bare_http_server" ] || {
  echo "file_routes.sh: build zorvane and bare_http_server first (cmake -DZORVANE_BENCH=ON)" >&2
  exit 1
}

bench=file_routes.sh
. "$(dirname "$0")/../lib.sh"
bench_work fs
root=$work/root
mkdir -p "$root"

# 10 x 10 x 10 folders, each of the last holding 100 files: 100,000 files at the fourth level,
# 1,110 folders above them; names the listing does not exclude. The image sits beside them.
python3 - "$root" "$image_bytes" <<'PY'
import os, sys
root, size = sys.argv[1], int(sys.argv[2])
for a in range(10):
    for b in range(10):
        for c in range(10):
            folder = os.path.join(root, f"d{a}", f"e{b}", f"f{c}")
            os.makedirs(folder)
            for i in range(100):
                with open(os.path.join(folder, f"file{i:03}.txt"), "w") as out:
                    out.write("x" * i)
with open(os.path.join(root, "image.png"), "wb") as out:
    for _ in range(size // 1048576):
        out.write(os.urandom(1048576))
PY

start_app "$root"
app=http://127.0.0.1:$app_port

start_bare "$root/image.png" "$server_threads" file image/png
bare=http://127.0.0.1:$bare_port

# Same names and bytes everywhere, or the comparison means nothing.
get() { curl -sf -H 'Host: localhost' "$@"; }
get "$app/api/fs/tree?depth=4" >"$work/tree.json"
find "$root" -mindepth 1 -maxdepth 4 -printf '%P\n' >"$work/find.txt"
get "$app/api/fs/tree?depth=4&resolve_metadata=true" >"$work/tree_metadata.json"
find "$root" -mindepth 1 -maxdepth 4 -printf '%P %s %T@\n' >"$work/find_metadata.txt"
python3 - "$work" <<'PY' || exit 1
import json, sys
work = sys.argv[1]
found = sorted(open(f"{work}/find.txt").read().split("\n")[:-1])
for name in ("tree.json", "tree_metadata.json"):
    listed = sorted(entry["path"] for entry in json.load(open(f"{work}/{name}"))["entries"])
    if listed != found:
        sys.exit(f"file_routes.sh: {name} lists {len(listed)} entries, find {len(found)}")
sizes = {line.split(" ")[0]: int(line.split(" ")[1]) for line in open(f"{work}/find_metadata.txt")}
for entry in json.load(open(f"{work}/tree_metadata.json"))["entries"]:
    if entry["kind"] == "file" and entry["size"] != sizes[entry["path"]]:
        sys.exit(f"file_routes.sh: the sizes of {entry['path']} differ")
print(f"{len(found)} entries listed")
PY
get "$app/api/fs/raw?path=image.png" | cmp -s - "$root/image.png" &&
  get "$bare/" | cmp -s - "$root/image.png" || {
  echo "file_routes.sh: the servers answer different bytes" >&2
  exit 1
}

# Mean seconds of each command, in order.
hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/times.json" \
  "curl -sf -o /dev/null -H Host:localhost $app/api/fs/tree?depth=4" \
  "find $root -mindepth 1 -maxdepth 4" \
  "sh -c 'find $root -mindepth 1 -maxdepth 4 -printf \"%P\\n\" | LC_ALL=C sort -f'" \
  "curl -sf -o /dev/null -H Host:localhost $app/api/fs/tree?depth=4&resolve_metadata=true" \
  "find $root -mindepth 1 -maxdepth 4 -printf '%P %s %T@\\n'" \
  "sh -c 'find $root -mindepth 1 -maxdepth 4 -printf \"%P %s %T@\\n\" | LC_ALL=C sort -f'" >/dev/null
set -- $(python3 -c 'import json, sys; print(*(r["mean"] for r in json.load(open(sys.argv[1]))["results"]))' \
  "$work/times.json")
tree=$1 find_names=$2 sorted_names=$3 tree_metadata=$4 find_metadata=$5 sorted_metadata=$6

cat >"$work/pages.lua" <<LUA
local page = 0
request = function()
  local path = "/api/fs/file?path=image.png&limit=$page&offset=" .. page * $page
  page = (page + 1) % ($image_bytes / $page)
  return wrk.format(nil, path)
end
LUA
# Requests per second.
rate() {
  wrk -t1 -c"$connections" -d"${seconds}s" -H 'Host: localhost' "$@" | awk '/^Requests\/sec:/ { print $2 }'
}
raw=$(rate "$app/api/fs/raw?path=image.png")
file_body=$(rate "$bare/")
pages=$(rate -s "$work/pages.lua" "$app/")

echo "listing: hyperfine, $runs runs after 3 warm-up runs; downloads: wrk -c$connections -d${seconds}s; $(nproc) cores"
awk -v t="$tree" -v f="$find_names" -v fs="$sorted_names" -v tm="$tree_metadata" -v fm="$find_metadata" \
  -v fms="$sorted_metadata" 'BEGIN {
  printf "tree depth=4:          %8.1f ms   find | sort -f:        %8.1f ms   ratio %.2f (goal <= 1.5); find alone %.1f ms (%.2f)\n",
    t * 1000, fs * 1000, t / fs, f * 1000, t / f
  printf "tree resolve_metadata: %8.1f ms   find -printf | sort -f: %7.1f ms   ratio %.2f (goal <= 2); find alone %.1f ms (%.2f)\n",
    tm * 1000, fms * 1000, tm / fms, fm * 1000, tm / fm
}'
awk -v r="$raw" -v b="$file_body" -v p="$pages" -v size="$image_bytes" -v page="$page" 'BEGIN {
  printf "raw 64 MiB image:      %8.1f MB/s   file_body:        %8.1f MB/s   ratio %.2f (goal >= 0.7)\n",
    r * size / 1e6, b * size / 1e6, r / b
  printf "file paged at 2 MiB:   %8.1f MB/s of the file\n", p * page / 1e6
}'
