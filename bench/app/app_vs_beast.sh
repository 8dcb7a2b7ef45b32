#!/bin/sh
# Requests per second of `zorvane app` answering GET /api/status (Host: localhost) under wrk,
# against a bare Beast server on the same number of threads answering the same bytes, and against
# Python's threading http.server speaking HTTP/1.1 with Nagle's algorithm off. The same load each
# time; prints the three rates and both ratios (the goal: the app at least 0.5 of bare Beast).
#
#   bench/app/app_vs_beast.sh BUILD_DIR
# ZORVANE_BENCH_SECONDS (default 10), ZORVANE_BENCH_CONNECTIONS (default 32) and
# ZORVANE_BENCH_WRK_THREADS (default 2) set the load.
set -eu

build=${1:?usage: app_vs_beast.sh BUILD_DIR}
seconds=${ZORVANE_BENCH_SECONDS:-10}
connections=${ZORVANE_BENCH_CONNECTIONS:-32}
wrk_threads=${ZORVANE_BENCH_WRK_THREADS:-2}
# The app's event-loop threads (app/serve.cpp).
server_threads=4

for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "app_vs_beast.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$build/zorvane" ] && [ -x "$build/bench/app/bare_http_server" ] || {
  echo "app_vs_beast.sh: build zorvane and bare_http_server first (cmake -DZORVANE_BENCH=ON)" >&2
  exit 1
}

bench=app_vs_beast.sh
. "$(dirname "$0")/lib.sh"
bench_work app
mkdir -p "$work/root"

# Waits (5 s at most) until the file names a port.
port_of() {
  i=0
  while [ $i -lt 50 ]; do
    port=$(grep -o '[0-9][0-9]*$' "$1" 2>/dev/null | head -n 1 || true)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
    i=$((i + 1))
  done
  echo "app_vs_beast.sh: no port in $1" >&2
  exit 1
}

start_app "$work/root"
curl -s -H 'Host: localhost' "http://127.0.0.1:$app_port/api/status" >"$work/body.json"

start_bare "$work/body.json" "$server_threads"

cat >"$work/python_server.py" <<'PY'
import http.server, socketserver, sys
body = open(sys.argv[2], "rb").read()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: with Nagle's algorithm on, the body waits for
    # the client's delayed acknowledgement (about 40 ms a request), which measures the kernel's
    # timer, not the server. The other two servers send without that wait.
    disable_nagle_algorithm = True
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # wrk drops its connections at the end of a run
server = Server(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write("%d\n" % server.server_address[1])
server.serve_forever()
PY
python3 "$work/python_server.py" "$work/python.port" "$work/body.json" &
pids="$pids $!"
python_port=$(port_of "$work/python.port")

rate() {
  wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" -H 'Host: localhost' "http://127.0.0.1:$1/api/status" |
    awk '/^Requests\/sec:/ { print $2 }'
}
# Same body everywhere, or the comparison means nothing.
for port in "$bare_port" "$python_port"; do
  curl -s "http://127.0.0.1:$port/api/status" | cmp -s - "$work/body.json" || {
    echo "app_vs_beast.sh: the servers answer different bytes" >&2
    exit 1
  }
done

app=$(rate "$app_port")
bare=$(rate "$bare_port")
python=$(rate "$python_port")
echo "load: wrk -t$wrk_threads -c$connections -d${seconds}s, servers on $server_threads threads, $(nproc) cores"
echo "zorvane app:     $app requests/s"
echo "bare Beast:      $bare requests/s"
echo "Python threaded: $python requests/s"
awk -v a="$app" -v b="$bare" -v p="$python" \
  'BEGIN { printf "app / bare Beast: %.2f (goal >= 0.5)\napp / Python:     %.2f\n", a / b, a / p }'
