#!/usr/bin/python3
"""The Python module against its floors, each pair timed in turn (A B A B ...) so that a change of
load hits both alike; ratios are printed at the end:

- `World.start` to its return, against `zorvane <fixture> --port N` to its first 200 on /api.md:
  the same fixture world, with the daemon and a private tmux server already up. Goal: at most 1.5x.
- `_unregister_run` of a run the daemon does not list, against a bare python3 client that connects,
  says hello and sends the same unregister_run: p50 and p99. Goal: at most 1.5x.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/module_bench.py [build dir]

ZORVANE_BENCH_WORLD_RUNS (default 10) and ZORVANE_BENCH_CALLS (default 300) set the sizes. Report
`uptime` with the figures.
"""

import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()
ZORVANE = BUILD / "zorvane"
sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(SOURCE / "tests" / "python"))
import daemon_wire  # noqa: E402
from zorvane import _zorvane  # noqa: E402


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api.md", timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def world_start_once(folder):
    world = _zorvane.World(dir=folder)
    began = time.perf_counter()
    world.start(port=free_port(), terminal_session="bench")
    elapsed = time.perf_counter() - began
    world.stop(grace_seconds=0)
    return elapsed


def cli_start_once(folder, env):
    port = free_port()
    began = time.perf_counter()
    child = subprocess.Popen([str(ZORVANE), str(folder), "--port", str(port)], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    while not healthy(port):
        if child.poll() is not None:
            raise SystemExit(f"zorvane {folder} exited with {child.returncode}")
        time.sleep(0.002)
    elapsed = time.perf_counter() - began
    os.killpg(child.pid, signal.SIGINT)
    child.wait(timeout=60)
    return elapsed


def bare_unregister(socket_path, run_id, run_file):
    client = daemon_wire.Client(socket_path)
    try:
        answer = client.request("unregister_run", {"run_id": run_id, "run_file": str(run_file)})
        assert answer["response"] == "unregister_run", answer
    finally:
        client.close()


def main():
    root = pathlib.Path(tempfile.mkdtemp(prefix="zpyb-"))
    try:
        for name in ("home", "rt", "st"):
            (root / name).mkdir(mode=0o700)
        os.environ.update({
            "HOME": str(root / "home"), "ZORVANE_DAEMON_RUNTIME_DIR": str(root / "rt"),
            "ZORVANE_DAEMON_STATE_DIR": str(root / "st"), "ZORVANE_BIN": str(ZORVANE),
            # The real tmux on a private server, with no wrapper in the way of its calls.
            "TMUX_TMPDIR": str(root),
            # The world's "python3" is this interpreter, not a version manager's shim (seconds a start).
            "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")})
        os.environ.pop("TMUX", None)
        env = dict(os.environ)
        folder = root / "demo"
        folder.mkdir()
        shutil.copy(SOURCE / "tests" / "world" / "fixtures" / "demo" / "world.py", folder / "world.py")
        (folder / "world.toml").write_text('name = "demo"\n[scripts]\napi = "DOC.md"\n'
                                           '[run]\ncommand = ["python3", "world.py"]\n')
        run_file = root / "run.json"
        run_file.write_text(json.dumps({"schema": "zorvane.run", "schema_version": 2, "id": "bench-run"}) + "\n")
        subprocess.run([str(ZORVANE), "daemon", "ensure"], env=env, check=True, capture_output=True)
        subprocess.run(["tmux", "new-session", "-d", "-s", "keep"], env=env, check=True)
        socket_path = root / "rt" / "daemons" / "default" / "daemon.sock"

        module_starts, cli_starts = [], []
        for _ in range(int(os.environ.get("ZORVANE_BENCH_WORLD_RUNS", "10"))):
            module_starts.append(world_start_once(folder))
            cli_starts.append(cli_start_once(folder, env))
        module_calls, bare_calls = [], []
        for _ in range(int(os.environ.get("ZORVANE_BENCH_CALLS", "300"))):
            began = time.perf_counter()
            _zorvane._unregister_run(run_file)
            module_calls.append(time.perf_counter() - began)
            began = time.perf_counter()
            bare_unregister(socket_path, "bench-run", run_file)
            bare_calls.append(time.perf_counter() - began)

        start_ratio = statistics.median(module_starts) / statistics.median(cli_starts)
        print(f"World.start median {statistics.median(module_starts) * 1000:.1f} ms, "
              f"zorvane <fixture> to first 200 median {statistics.median(cli_starts) * 1000:.1f} ms, "
              f"ratio {start_ratio:.2f} (goal <= 1.5)")
        for name, fraction in (("p50", 0.5), ("p99", 0.99)):
            module, bare = percentile(module_calls, fraction), percentile(bare_calls, fraction)
            print(f"_unregister_run {name} {module * 1e6:.0f} us, bare client {bare * 1e6:.0f} us, "
                  f"ratio {module / bare:.2f} (goal <= 1.5)")
    finally:
        subprocess.run([str(ZORVANE), "daemon", "stop"], capture_output=True)
        subprocess.run(["tmux", "kill-server"], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
