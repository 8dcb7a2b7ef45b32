#!/bin/sh
# Host routing's cost, in one run: wrk against a bare Beast server (bench/app/bare_http_server)
# reached through the app at "{id}.localhost:{app port}" and directly at its own port. The server
# is a web preview's dev server (a node_modules/.bin/vite shim starts it on the preview's port) and
# a world session's server reached by its run's id (each request then asks the daemon for its runs).
# Prints requests/s and p50 latency of each, the median of paired rounds (direct, then routed,
# then through bare_tcp_relay, ZORVANE_BENCH_ROUNDS times), with the load before each round; goals:
# 1 MiB GETs on 8 connections through a preview label at least 0.7 of direct throughput, 1 KiB GETs
# p50 at most 2 times direct on 8 connections. The relay (bench/app/bare_tcp_relay, as many threads
# as the app's loop) copies bytes between paired connections and parses nothing: its ratio is the
# floor of any proxy on these cores, the app's ratio over it what the app's own work costs. Pinned to two cores when taskset is there (ZORVANE_BENCH_CPUS, default 0,1):
# everything (app, servers, wrk) shares them, so the ratio shows the proxy's work, not idle cores.
#
#   bench/app/proxy/host_routed.sh BUILD_DIR
# ZORVANE_BENCH_SECONDS (default 10) sets each run's length, ZORVANE_BENCH_ROUNDS (default 3) the
# number of paired rounds.
set -eu

cpus=${ZORVANE_BENCH_CPUS:-0,1}
if [ -z "${ZORVANE_BENCH_PINNED:-}" ] && command -v taskset >/dev/null 2>&1; then
  ZORVANE_BENCH_PINNED=1 exec taskset -c "$cpus" "$0" "$@"
fi

build=${1:?usage: host_routed.sh BUILD_DIR}
build=$(cd "$build" && pwd)
seconds=${ZORVANE_BENCH_SECONDS:-10}
rounds=${ZORVANE_BENCH_ROUNDS:-3}
bare="$build/bench/app/bare_http_server"
relay="$build/bench/app/bare_tcp_relay"
for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "host_routed.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/zorvane" ] && [ -x "$bare" ] && [ -x "$relay" ] || {
  echo "host_routed.sh: build zorvane, bare_http_server and bare_tcp_relay first (cmake -DZORVANE_BENCH=ON)" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-proxy-bench-XXXXXX")
app_pid=
relay_pids=
cleanup() {
  for pid in $relay_pids; do kill "$pid" 2>/dev/null || true; done
  [ -n "$app_pid" ] && { kill -INT "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; }
  ZORVANE_DAEMON_RUNTIME_DIR=$work/runtime ZORVANE_DAEMON_STATE_DIR=$work/state HOME=$work ZORVANE_HOME=$work/home \
    "$build/zorvane" daemon stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/runtime" "$work/state" "$work/home"

# A Vite project whose "vite" starts the bare server, answering BYTES bytes, on the given port.
project() {
  dir="$work/root/$1"
  mkdir -p "$dir/node_modules/.bin"
  echo '{"devDependencies":{"vite":"bench"}}' >"$dir/package.json"
  : >"$dir/index.html"
  head -c "$2" /dev/zero | tr '\0' 'b' >"$dir/body.bin"
  cat >"$dir/node_modules/.bin/vite" <<SH
#!/bin/sh
while [ "\$1" != "--port" ]; do shift; done
BARE_HTTP_PORT=\$2 exec "$bare" "\$PWD/port" "\$PWD/body.bin" 4
SH
  chmod +x "$dir/node_modules/.bin/vite"
}
project big 1048576
project small 1024
mkdir -p "$work/root/world"
head -c 1024 /dev/zero | tr '\0' 'w' >"$work/root/world/body.bin"
printf 'name = "bench"\n[run]\ncommand = ["sh", "-c", "BARE_HTTP_PORT=$WORLD_PORT exec %s port body.bin 4"]\n' "$bare" \
  >"$work/root/world/world.toml"

ZORVANE_DAEMON_RUNTIME_DIR=$work/runtime ZORVANE_DAEMON_STATE_DIR=$work/state HOME=$work ZORVANE_HOME=$work/home \
  "$build/zorvane" app --port 0 --no-open "$work/root" 2>"$work/app.err" &
app_pid=$!
i=0
until grep -q '^Root: ' "$work/app.err" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 300 ] || { echo "host_routed.sh: the app did not start" >&2; cat "$work/app.err" >&2; exit 1; }
  sleep 0.1
done
app_port=$(grep '^Zorvane app: ' "$work/app.err" | grep -o '[0-9]*$')

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
open_json() { curl -s -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$app_port$1"; }
big=$(open_json /api/web-previews '{"path":"big/index.html"}')
echo "$big" | grep -q "\"port\"" || { echo "host_routed.sh: open failed: $big" >&2; exit 1; }
small=$(open_json /api/web-previews '{"path":"small/index.html"}')
world=$(open_json /api/worlds/open '{"dir":"world"}')
run_label=$(field "$world" run_id | tr 'A-Z' 'a-z')

# Starts a relay to 127.0.0.1:$1 and waits (5 s at most) until it names its port: sets relay_port.
start_relay() {
  "$relay" "$work/relay-$1.port" "$1" "$(nproc | awk '{ print ($1 > 4) ? 4 : $1 }')" &
  relay_pids="$relay_pids $!"
  i=0
  until relay_port=$(grep -o '^[0-9][0-9]*' "$work/relay-$1.port" 2>/dev/null); do
    i=$((i + 1))
    [ $i -lt 50 ] || { echo "host_routed.sh: bare_tcp_relay did not start" >&2; exit 1; }
    sleep 0.1
  done
}

# "requests/s p50" of one wrk run; $1 connections, $2 port, $3 Host.
measure() {
  wrk -t"$(( $1 < 2 ? 1 : 2 ))" -c"$1" -d"${seconds}s" --latency -H "Host: $3" "http://127.0.0.1:$2/x" |
    awk '/^Requests\/sec:/ { rate = $2 } $1 == "50%" { p50 = $2 } END { print rate, p50 }'
}
# Paired rounds: direct, routed and relayed back to back, each round's load noted; medians of each.
report() {
  start_relay "$3"
  results=""
  for round in $(seq "$rounds"); do
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    direct=$(measure "$2" "$3" "127.0.0.1:$3")
    routed=$(measure "$2" "$app_port" "$4.localhost:$app_port")
    relayed=$(measure "$2" "$relay_port" "127.0.0.1:$3")
    results="$results$direct $routed $relayed $load
"
  done
  echo "$1:"
  printf '%s' "$results" | python3 -c '
import re, statistics, sys
def ms(text):
    value, unit = re.match(r"([0-9.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
rows = [line.split() for line in sys.stdin if line.strip()]
for d_rate, d_p50, r_rate, r_p50, f_rate, f_p50, *load in rows:
    shown = " ".join(load)
    print(f"  round: direct {d_rate}/s p50 {d_p50}, routed {r_rate}/s p50 {r_p50}, relay {f_rate}/s p50 {f_p50}"
          f" (load {shown})")
d_rate = statistics.median(float(r[0]) for r in rows)
r_rate = statistics.median(float(r[2]) for r in rows)
f_rate = statistics.median(float(r[4]) for r in rows)
d_p50 = statistics.median(ms(r[1]) for r in rows)
r_p50 = statistics.median(ms(r[3]) for r in rows)
f_p50 = statistics.median(ms(r[5]) for r in rows)
print(f"  medians: direct {d_rate:.0f}/s p50 {d_p50:.3f} ms, routed {r_rate:.0f}/s p50 {r_p50:.3f} ms,"
      f" relay {f_rate:.0f}/s p50 {f_p50:.3f} ms")
print(f"  throughput ratio {r_rate / d_rate:.2f}, p50 ratio {r_p50 / d_p50:.2f};"
      f" relay floor: throughput {f_rate / d_rate:.2f}, p50 {f_p50 / d_p50:.2f}")
'
}
echo "load: wrk --latency -d${seconds}s x $rounds paired rounds, cpus $(nproc) ($(cat /proc/self/status | awk '/Cpus_allowed_list/ { print $2 }')), loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
report "1 MiB GET, 8 connections, preview label" 8 "$(field "$big" port)" "$(field "$big" id)"
report "1 KiB GET, 8 connections, preview label" 8 "$(field "$small" port)" "$(field "$small" id)"
report "1 KiB GET, 1 connection, preview label" 1 "$(field "$small" port)" "$(field "$small" id)"
report "1 KiB GET, 1 connection, run label" 1 "$(field "$world" port)" "$run_label"
