"""World: loading, start in tmux with the real daemon, the health wait, stop and relay clean-up."""

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import SOURCE, eventually
from zorvane import _zorvane

DEMO = SOURCE / "tests" / "world" / "fixtures" / "demo"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_world(tmp_path, args=(), extra=""):
    folder = tmp_path / "demo"
    folder.mkdir()
    shutil.copy(DEMO / "world.py", folder / "world.py")
    command = json.dumps(["python3", "world.py", *args])
    (folder / "world.toml").write_text(f'name = "demo"\n[scripts]\napi = "DOC.md"\n[run]\ncommand = {command}\n'
                                       + textwrap.dedent(extra))
    return folder


def tmux_windows():
    result = subprocess.run(["tmux", "list-windows", "-a", "-F", "#{session_name}:#{window_name}"],
                            capture_output=True, text=True)
    return sorted(result.stdout.split()) if result.returncode == 0 else []


def run_record(run_file):
    return json.loads(pathlib.Path(run_file).read_text())


def test_a_loaded_world_reports_its_configuration_and_no_start(tmp_path):
    world = _zorvane.World(dir=make_world(tmp_path, extra='[runtime]\nkind = "x"\n'))
    assert world.dir == (tmp_path / "demo").resolve()
    assert (world.name, world.description, world.api_doc_path, world.api) == ("demo", None, "DOC.md",
                                                                            {"doc_path": "DOC.md"})
    assert world.runtime == {"kind": "x"} and world.renderer == {}
    assert (world.run_command, world.uses_run_command, world.replay_command) == (["python3", "world.py"], True, None)
    assert list(world.start_env) == ["WORLD_BASE_PATH", "WORLD_HOST", "WORLD_OPERATOR_TOKEN", "WORLD_PORT",
                                     "WORLD_RECORD", "WORLD_RECORD_DIR", "WORLD_RESUME_PATH", "WORLD_SPECTATOR_TOKEN"]
    assert (world.port, world.command_file, world.run_file) == (None, None, None)
    with pytest.raises(RuntimeError) as raised:
        world.url
    assert raised.value.args == ("world has not been started; call world.start(...) first",)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"port": 65536}, OverflowError, None),
    ({"port": -1}, OverflowError, None),
    ({"port": "80"}, TypeError, "argument 'port': "),
    ({"base_path": "/api"}, RuntimeError, "world.toml [run].command is configured, so base_path must be '/'"),
    ({"resume": "missing.bin"}, RuntimeError, "resume snapshot not found: missing.bin"),
    ({"multiplexer": "screen"}, RuntimeError, "unknown multiplexer 'screen'. Expected 'tmux' or 'vaskel'."),
])
def test_start_refuses_bad_arguments_before_launching(tmp_path, kwargs, error, text):
    world = _zorvane.World(dir=make_world(tmp_path))
    with pytest.raises(error) as raised:
        world.start(**kwargs)
    if text:
        assert str(raised.value).startswith(text)
    assert tmux_windows() == []
    with pytest.raises(TypeError):
        world.start(8080)


def test_start_runs_the_world_in_tmux_registers_it_and_stop_ends_it(tmp_path, places):
    port = free_port()
    world = _zorvane.World(dir=make_world(tmp_path, extra="""
        [[run.sidecar]]
        name = "web ui"
        command = ["python3", "-c", "import time; time.sleep(600)"]
        [[run.sidecar]]
        command = ["python3", "-c", "import time; time.sleep(600)"]
    """))
    result = world.start(port=port, terminal_session="zw")
    assert result.url == f"http://127.0.0.1:{port}"
    assert result.command == result.start_command == result.run_command == ["python3", "world.py"]
    assert result.delegated is True
    assert result.env["WORLD_PORT"] == str(port) and "WORLD_OPERATOR_TOKEN" in result.env
    assert "WORLD_SPECTATOR_TOKEN" not in result.env
    assert result.run_file == world.run_file and result.command_file == world.command_file
    assert tmux_windows() == ["zw:sidecar-0-web_ui", "zw:sidecar-1-sidecar", "zw:world-0"]
    record = run_record(result.run_file)
    assert record["world"]["port"] == port and record["world"]["url"] == result.url
    [run] = places.active_runs()
    assert run["id"] == record["id"]
    assert run["target"]["kind"] == "multiplexer" and run["target"]["target"]["window"] == "world-0"
    # The tokens reach the world through its private command file, not the multiplexer.
    dump = json.loads((world.dir / "world_dump.json").read_text())
    assert dump["env"]["WORLD_OPERATOR_TOKEN"] == result.env["WORLD_OPERATOR_TOKEN"]

    again = world.start(port=port + 1)
    assert again.url == f"http://localhost:{port}"
    assert again.run_file == result.run_file

    world.stop(grace_seconds=0)
    assert tmux_windows() == []
    assert places.active_runs() == []
    assert run_record(result.run_file)["outcome"] == "stopped"
    world.stop(grace_seconds=0)
    assert world.port == port and world.url == f"http://localhost:{port}"


def test_a_world_that_never_becomes_healthy_is_torn_down_as_failed(tmp_path, places):
    world = _zorvane.World(dir=make_world(tmp_path, args=["--never-healthy"]))
    counted = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted.append(1)
            stop.wait(0.01)
    counter = threading.Thread(target=count)
    counter.start()
    before = None
    try:
        with pytest.raises(RuntimeError) as raised:
            before = len(counted)
            world.start(port=free_port(), health_timeout=2, terminal_session="zf")
    finally:
        stop.set()
        counter.join()
    text = raised.value.args[0]
    assert text.startswith(f"world did not become healthy at {world.url} within 2s\ncommand file: ")
    assert "\n\nlog file is empty" in text or "\n\nlast 80 log lines:\n" in text
    # Other Python threads ran while the start waited.
    assert len(counted) - before > 20
    assert tmux_windows() == []
    assert places.active_runs() == []
    assert run_record(world.run_file)["outcome"] == "failed"


def test_a_busy_port_fails_the_start_without_a_terminal(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        world = _zorvane.World(dir=make_world(tmp_path))
        with pytest.raises(RuntimeError) as raised:
            world.start(port=port, port_wait=0)
    assert raised.value.args == (f"port {port} is still in use after 0s",)
    assert tmux_windows() == []
    assert world.run_file.exists()


def test_ctrl_c_in_the_health_wait_interrupts_the_start_and_tears_the_world_down(tmp_path, places):
    folder = make_world(tmp_path, args=["--never-healthy"])
    port = free_port()
    script = textwrap.dedent(f"""
        import sys
        from zorvane import _zorvane
        world = _zorvane.World(dir={str(folder)!r})
        try:
            world.start(port={port}, health_timeout=300, terminal_session="zi")
        except KeyboardInterrupt:
            print("interrupted", world.run_file, flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ)
    eventually(lambda: (folder / "world_dump.json").exists(), timeout=60)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    assert out.startswith("interrupted "), out
    run_file = out.split(" ", 1)[1].strip()
    assert run_record(run_file)["outcome"] == "interrupted"
    assert tmux_windows() == []
    assert places.active_runs() == []


def test_stop_kills_only_relays_of_the_worlds_exact_port(tmp_path):
    port = free_port()

    def fake_socat(target):
        # A process whose command line reads like a relay: "socat ... TCP:localhost:{port}".
        return subprocess.Popen(["socat", "-c", "import time; time.sleep(600)", target], executable=sys.executable)
    exact = fake_socat(f"TCP:localhost:{port}")
    longer = fake_socat(f"TCP:localhost:{port}1")
    try:
        world = _zorvane.World(dir=make_world(tmp_path))
        world.start(port=port, terminal_session="zr")
        world.stop(grace_seconds=0)
        assert exact.wait(timeout=30) == -signal.SIGKILL
        assert longer.poll() is None
    finally:
        exact.kill()
        longer.kill()
