"""Each test runs with a private HOME, ZORVANE_HOME, daemon directories and tmux server; a daemon
started by a test is stopped when it ends."""

import os
import pathlib
import json
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import daemon_wire  # noqa: E402

SOURCE = pathlib.Path(os.environ.get("ZORVANE_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
STAND_INS = SOURCE / "tests" / "multiplexer" / "stand_ins"
ZORVANE_BIN = pathlib.Path(os.environ.get("ZORVANE_BIN", SOURCE / "build" / "zorvane"))


def eventually(condition, timeout=30.0, interval=0.05):
    """Waits for `condition` to hold; generous for a busy machine."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition did not hold in time")
        time.sleep(interval)


class Places:
    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.runtime_root = root / "daemon-runtime"
        self.state_root = root / "daemon-state"
        self.tmux_socket = root / "tmux.sock"
        for path in (self.home, self.runtime_root, self.state_root):
            path.mkdir(mode=0o700)

    @property
    def daemon_socket(self):
        return self.runtime_root / "daemons" / "default" / "daemon.sock"

    def daemon_client(self):
        return daemon_wire.Client(self.daemon_socket)

    def active_runs(self):
        client = self.daemon_client()
        try:
            answer = client.request("list_runs")
            assert answer["response"] == "list_runs", answer
            return answer["result"]["runs"]
        finally:
            client.close()


@pytest.fixture(autouse=True)
def places(monkeypatch):
    # Short: Unix socket paths are limited to 107 bytes.
    root = pathlib.Path(tempfile.mkdtemp(prefix="zpy-"))
    places = Places(root)
    monkeypatch.setenv("HOME", str(places.home))
    monkeypatch.setenv("ZORVANE_HOME", str(places.home / ".zorvane"))
    monkeypatch.setenv("ZORVANE_DAEMON_RUNTIME_DIR", str(places.runtime_root))
    monkeypatch.setenv("ZORVANE_DAEMON_STATE_DIR", str(places.state_root))
    monkeypatch.setenv("STANDIN_TMUX_SOCKET", str(places.tmux_socket))
    monkeypatch.setenv("PATH", f"{STAND_INS}:{os.environ['PATH']}")
    monkeypatch.setenv("ZORVANE_BIN", str(ZORVANE_BIN))
    for name in ("ZORVANE_AGENT_CONTROL_SOCKET", "ZORVANE_AGENT_CONTROL_TOKEN", "ZORVANE_AGENT_CONTROL_TOKEN_FILE",
                 "TMUX"):
        monkeypatch.delenv(name, raising=False)
    environment = dict(os.environ)
    yield places
    if places.daemon_socket.exists():
        subprocess.run([str(ZORVANE_BIN), "daemon", "stop"], capture_output=True, timeout=60, env=environment)
    subprocess.run([str(STAND_INS / "tmux"), "kill-server"], capture_output=True, timeout=60, env=environment)
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def run_file(tmp_path):
    """A run.json with an id."""
    path = tmp_path / "runs" / "r1" / "run.json"
    path.parent.mkdir(parents=True)
    path.write_text('{"schema": "zorvane.run", "schema_version": 2, "id": "run-py-1"}\n')
    return path


@pytest.fixture
def agent_control(tmp_path, monkeypatch):
    """Starts the stand-in with answers by method; returns a function giving the requests it got."""
    started = []

    def start(answers):
        token_file = tmp_path / "token"
        token_file.write_text("secret-token\n")
        (tmp_path / "answers.json").write_text(json.dumps(answers))
        log = tmp_path / "requests.jsonl"
        process = subprocess.Popen([sys.executable, str(pathlib.Path(__file__).parent / "agent_control_stand_in.py"),
                                    str(tmp_path / "control.sock"), "secret-token", str(tmp_path / "answers.json"),
                                    str(log)], stdout=subprocess.PIPE, text=True)
        started.append(process)
        assert process.stdout.readline() == "ready\n"
        monkeypatch.setenv("ZORVANE_AGENT_CONTROL_SOCKET", str(tmp_path / "control.sock"))
        monkeypatch.setenv("ZORVANE_AGENT_CONTROL_TOKEN_FILE", str(token_file))
        return lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    yield start
    for process in started:
        process.kill()
        process.wait()
