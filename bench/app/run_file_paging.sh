#!/bin/sh
# A 256 MiB text file of a run paged through GET /api/file at 2 MiB on one keep-alive connection,
# against bare_http_server answering the same ranges with an http::file_body, in one run, warm
# cache; prints the file's bytes per second through each and their ratio (goal: at least 0.7).
#
#   bench/app/run_file_paging.sh BUILD_DIR
# ZORVANE_BENCH_SECONDS (default 10) sets how long each server is paged.
set -eu

build=${1:?usage: run_file_paging.sh BUILD_DIR}
seconds=${ZORVANE_BENCH_SECONDS:-10}
# The app's event-loop threads (app/serve.cpp).
server_threads=4
file_bytes=268435456
page=2097152

for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run_file_paging.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/zorvane" ] && [ -x "$build/bench/app/bare_http_server" ] || {
  echo "run_file_paging.sh: build zorvane and bare_http_server first (cmake -DZORVANE_BENCH=ON)" >&2
  exit 1
}

bench=run_file_paging.sh
. "$(dirname "$0")/lib.sh"
bench_work paging
run=$work/root/run
mkdir -p "$run"
printf '%s' '{"schema":"zorvane.run","schema_version":2,"id":"bench"}' >"$run/run.json"

# Lines of printable ASCII (a log), so both answers carry about the same bytes.
python3 - "$run/log.txt" "$file_bytes" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
line = b"".join(bytes([33 + (i * 7) % 90]) for i in range(99)) + b"\n"
block = line * (1048576 // len(line) + 1)
with open(path, "wb") as out:
    written = 0
    while written < size:
        piece = block[: size - written]
        out.write(piece)
        written += len(piece)
PY

start_app "$work/root"
app=http://127.0.0.1:$app_port

start_bare "$run/log.txt" "$server_threads" file text/plain
bare=http://127.0.0.1:$bare_port

run_query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$run/run.json")
target="/api/file?run=$run_query&path=log.txt&limit=$page&offset="

# The same bytes from both, first and last page, or the comparison means nothing.
for offset in 0 $((file_bytes - page)); do
  curl -sf -H 'Host: localhost' "$app$target$offset" >"$work/page.json"
  curl -sf "$bare$target$offset" >"$work/page.raw"
  python3 - "$work" "$offset" "$page" <<'PY' || exit 1
import json, sys
work, offset, page = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
chunk = json.load(open(f"{work}/page.json"))
raw = open(f"{work}/page.raw", "rb").read()
if chunk["offset"] != offset or chunk["length"] != page or chunk["content"].encode() != raw or len(raw) != page:
    sys.exit(f"run_file_paging.sh: the servers answer different bytes at offset {offset}")
PY
done

cat >"$work/pages.lua" <<LUA
local page = 0
request = function()
  local path = "$target" .. page * $page
  page = (page + 1) % ($file_bytes / $page)
  return wrk.format(nil, path)
end
LUA
# Requests per second over one connection.
rate() {
  wrk -t1 -c1 -d"${seconds}s" -H 'Host: localhost' -s "$work/pages.lua" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
through_app=$(rate "$app/")
through_bare=$(rate "$bare/")

echo "wrk -c1 -d${seconds}s, pages of $page bytes of a $file_bytes-byte file; $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
awk -v a="$through_app" -v b="$through_bare" -v page="$page" 'BEGIN {
  printf "/api/file: %8.1f MB/s   file_body: %8.1f MB/s   ratio %.2f (goal >= 0.7)\n", a * page / 1e6, b * page / 1e6, a / b
}'
