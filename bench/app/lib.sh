# Shared by the app benchmarks, sourced after setting `build` (the build folder) and `bench` (the
# script's name, for messages): a private work folder and daemon, the app and bare_http_server
# started in it, everything stopped and removed on exit.

# Runs a command against the benchmark's own daemon and home.
app_env() { ZORVANE_DAEMON_RUNTIME_DIR=$work/runtime ZORVANE_DAEMON_STATE_DIR=$work/state HOME=$work "$@"; }

bench_cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  app_env "$build/zorvane" daemon stop >/dev/null 2>&1 || true
  rm -rf "$work"
}

# Makes $work (its name carries $1) and cleans up on exit.
bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zorvane-$1-bench-XXXXXX")
  pids=""
  trap bench_cleanup EXIT
}

# Starts `zorvane app` on folder $1 and waits (30 s at most) until it serves: sets app_port.
start_app() {
  # A simple command, not app_env: `$!` must be the app itself for the cleanup to stop it.
  ZORVANE_DAEMON_RUNTIME_DIR=$work/runtime ZORVANE_DAEMON_STATE_DIR=$work/state HOME=$work \
    "$build/zorvane" app --port 0 --no-open "$1" 2>"$work/app.err" &
  pids="$pids $!"
  i=0
  until grep -q '^Root: ' "$work/app.err" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "$bench: the app did not start" >&2; cat "$work/app.err" >&2; exit 1; }
    sleep 0.1
  done
  app_port=$(grep '^Zorvane app: ' "$work/app.err" | grep -o '[0-9]*$')
}

# Starts bare_http_server with the arguments after its port file and waits (5 s at most) until
# it names its port: sets bare_port.
start_bare() {
  "$build/bench/app/bare_http_server" "$work/bare.port" "$@" &
  pids="$pids $!"
  i=0
  until bare_port=$(grep -o '^[0-9][0-9]*' "$work/bare.port" 2>/dev/null); do
    i=$((i + 1))
    [ $i -lt 50 ] || { echo "$bench: bare_http_server did not start" >&2; exit 1; }
    sleep 0.1
  done
}
