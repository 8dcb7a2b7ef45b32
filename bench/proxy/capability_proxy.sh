#!/bin/sh
# The world capability proxy against the world server it fronts: wrk GETs of a free path through
# the proxy (as the server world:{port}, with the session token) and directly at bench/app's
# bare_http_server, "Connection: close" on both sides, in one run. Prints throughput of 1 MiB
# answers on 8 connections and the p50 latency of 1 KiB answers, each beside the direct figure,
# and their ratios (goals: throughput at least 0.7 of direct, p50 at most 1.3 times direct).
#
#   bench/proxy/capability_proxy.sh BUILD_DIR
# ZORVANE_BENCH_SECONDS (default 10) and ZORVANE_BENCH_WRK_THREADS (default 2) set the load.
set -eu

build=${1:?usage: capability_proxy.sh BUILD_DIR}
seconds=${ZORVANE_BENCH_SECONDS:-10}
wrk_threads=${ZORVANE_BENCH_WRK_THREADS:-2}
connections=8
bare="$build/bench/app/bare_http_server"
proxy="$build/bench/proxy/world_capability_proxy_server"

command -v wrk >/dev/null 2>&1 || { echo "capability_proxy.sh: wrk is not installed" >&2; exit 1; }
[ -x "$bare" ] && [ -x "$proxy" ] || {
  echo "capability_proxy.sh: build bare_http_server and world_capability_proxy_server first" \
    "(cmake -DZORVANE_BENCH=ON)" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-proxy-bench-XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (5 s at most) until the file names a port.
port_of() {
  i=0
  while [ $i -lt 50 ]; do
    port=$(grep -o '^[0-9][0-9]*' "$1" 2>/dev/null | head -n 1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
    i=$((i + 1))
  done
  echo "capability_proxy.sh: no port in $1" >&2
  exit 1
}

printf 'bench-token\n' >"$work/token"
cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("RESULT %.1f %.1f %d\n", summary.bytes / (summary.duration / 1e6),
                         latency:percentile(50), summary.errors.connect + summary.errors.read +
                         summary.errors.write + summary.errors.status + summary.errors.timeout))
end
LUA

# Prints "bytes/s p50_us errors" for one load.
load() {
  url=$1
  shift
  wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" -H 'Connection: close' "$@" -s "$work/report.lua" "$url" |
    grep '^RESULT ' | cut -d' ' -f2-
}

for size in 1048576 1024; do
  head -c "$size" /dev/zero | tr '\0' 'x' >"$work/body-$size"
  "$bare" "$work/bare-$size.port" "$work/body-$size" 4 >/dev/null &
  pids="$pids $!"
  bare_port=$(port_of "$work/bare-$size.port")
  "$proxy" "$work/proxy-$size.port" "http://127.0.0.1:$bare_port" "$work/token" >/dev/null &
  pids="$pids $!"
  proxy_port=$(port_of "$work/proxy-$size.port")

  direct=$(load "http://127.0.0.1:$bare_port/assets/app.js")
  through=$(load "http://127.0.0.1:$proxy_port/assets/app.js" -H "Host: world:$proxy_port" -H 'X-Session: bench-token')
  echo "$size $direct $through" >>"$work/results"
done
awk '
  $1 == 1048576 {
    printf "1 MiB GETs, %d connections: direct %.1f MiB/s, through the proxy %.1f MiB/s, ratio %.2f (goal >= 0.7); errors %d/%d\n",
      8, $2 / 1048576, $5 / 1048576, $5 / $2, $4, $7
  }
  $1 == 1024 {
    printf "1 KiB GETs, p50: direct %.0f us, through the proxy %.0f us, ratio %.2f (goal <= 1.3); errors %d/%d\n",
      $3, $6, $6 / $3, $4, $7
  }' "$work/results"
