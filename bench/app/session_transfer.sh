#!/usr/bin/env bash
# A replay session's forwarding against the same transfers straight to its child, in one run:
# 1 GiB downloaded through /sessions/{id}/replay/external/... and uploaded through a control route,
# each beside the same transfer to the child's own port; prints MB/s of each, their ratio, and the
# app's resident memory before and at its peak. The child is the stand-in of the session tests.
#   bench/app/session_transfer.sh [build/zorvane] [bytes]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
zorvane=${1:-$root/build/zorvane}
bytes=${2:-1073741824}
world=$(mktemp -d)
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then kill -INT "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  ZORVANE_DAEMON_RUNTIME_DIR=$world/runtime ZORVANE_DAEMON_STATE_DIR=$world/state HOME=$world/home \
    "$zorvane" daemon stop >/dev/null 2>&1 || true
  rm -rf "$world"
}
trap cleanup EXIT
mkdir -p "$world/root" "$world/runtime" "$world/state" "$world/home"
printf 'recording = "demo.bin"\ncommand = ["python3", "%s"]\n' "$root/tests/app/stand_ins/replay_child.py" \
  > "$world/root/demo.replay.toml"
: > "$world/root/demo.bin"
head -c "$bytes" /dev/zero > "$world/upload.bin"

ZORVANE_DAEMON_RUNTIME_DIR=$world/runtime ZORVANE_DAEMON_STATE_DIR=$world/state HOME=$world/home \
  STANDIN_DIR=$world "$zorvane" app "$world/root" --port 0 --no-open 2> "$world/app.log" &
app_pid=$!
for _ in $(seq 100); do grep -q "^Root: " "$world/app.log" && break; sleep 0.2; done
port=$(sed -n 's/^Zorvane app: http:\/\/localhost:\([0-9]*\).*/\1/p' "$world/app.log")
session=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"source":"demo.replay.toml"}' \
  "http://127.0.0.1:$port/api/recordings/open")
id=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$session")
child=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["port"])' "$session")
rss() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$app_pid/status"; }
before=$(rss VmRSS)

speed() { curl -s -o /dev/null -w '%{speed_download} %{speed_upload}\n' "$@"; }
mbps() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / 1e6:.1f}")' "$1"; }
down_direct=$(speed "http://127.0.0.1:$child/replay/big?bytes=$bytes" | cut -d' ' -f1)
down_app=$(speed "http://127.0.0.1:$port/sessions/$id/replay/external/replay/big?bytes=$bytes" | cut -d' ' -f1)
up_direct=$(speed -H 'Expect:' -X POST -T "$world/upload.bin" "http://127.0.0.1:$child/replay/seek" | cut -d' ' -f2)
up_app=$(speed -H 'Expect:' -X POST -T "$world/upload.bin" "http://127.0.0.1:$port/sessions/$id/replay/seek" |
  cut -d' ' -f2)
peak=$(rss VmHWM)

ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$1" "$2"; }
echo "download MB/s: direct $(mbps "$down_direct"), through the app $(mbps "$down_app"), ratio $(ratio "$down_app" "$down_direct")"
echo "upload MB/s: direct $(mbps "$up_direct"), through the app $(mbps "$up_app"), ratio $(ratio "$up_app" "$up_direct")"
echo "app RSS KiB: before $before, peak $peak, growth $((peak - before))"
