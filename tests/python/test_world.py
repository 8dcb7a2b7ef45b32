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
import urllib.request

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


def test_a_failed_start_quotes_the_log_lines_without_the_terminals_carriage_returns(tmp_path):
    folder = make_world(tmp_path)
    # Printed over and over: the terminal's log may begin after the first lines.
    command = json.dumps(["python3", "-c", "import time\nwhile True:\n    print('a line', flush=True)\n"
                          "    time.sleep(0.05)"])
    (folder / "world.toml").write_text(f'name = "demo"\n[run]\ncommand = {command}\n')
    world = _zorvane.World(dir=folder)
    with pytest.raises(RuntimeError) as raised:
        world.start(port=free_port(), health_timeout=5, terminal_session="zl")
    text = raised.value.args[0]
    assert "\n\nlast 80 log lines:\n" in text and "\na line\na line\n" in text
    assert "\r" not in text


def test_sidecar_names_are_sanitized_character_by_character_as_written(tmp_path):
    sleeper = '["python3", "-c", "import time; time.sleep(600)"]'
    world = _zorvane.World(dir=make_world(tmp_path, extra=f"""
        [[run.sidecar]]
        name = " web server "
        command = {sleeper}
        [[run.sidecar]]
        name = "\u00e9"
        command = {sleeper}
        [[run.sidecar]]
        name = "  "
        command = {sleeper}
    """))
    world.start(port=free_port(), terminal_session="zs")
    try:
        assert tmux_windows() == ["zs:sidecar-0-_web_server_", "zs:sidecar-1-_", "zs:sidecar-2-sidecar", "zs:world-0"]
    finally:
        world.stop(grace_seconds=0)


@pytest.mark.parametrize("stop", [
    lambda world, grace: world.stop(grace_seconds=grace),
    lambda world, grace: world.stop_teardown_with_outcome(grace, "stopped"),
])
def test_a_grace_too_long_for_the_clock_is_refused_before_anything_stops(tmp_path, stop):
    world = _zorvane.World(dir=make_world(tmp_path))
    world.start(port=free_port(), terminal_session="zg")
    try:
        for grace in (2**63 - 1, 2**64 - 1):
            with pytest.raises(RuntimeError) as raised:
                stop(world, grace)
            assert raised.value.args == (f"grace_seconds must be at most 3153600000; got {grace}",)
        assert tmux_windows() == ["zg:world-0"]
    finally:
        world.stop(grace_seconds=0)
    assert tmux_windows() == []


@pytest.mark.parametrize("argument", ["id", "name", "group"])
def test_record_run_refuses_a_nul_in_the_runs_names(started, argument):
    world = started()
    before = run_record(world.run_file)
    arguments = {"id": "run-1", argument: "a\x00b"}
    with pytest.raises(RuntimeError) as raised:
        world.record_run(**arguments)
    assert raised.value.args == (f"{argument} must not contain a NUL character",)
    assert run_record(world.run_file) == before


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


def test_a_stop_after_a_failed_one_leaves_a_session_that_only_begins_with_the_worlds_alone(tmp_path, places,
                                                                                           monkeypatch):
    world = _zorvane.World(dir=make_world(tmp_path))
    world.start(port=free_port(), terminal_session="world-x")
    subprocess.run(["tmux", "new-session", "-d", "-s", "world-x-copy", "-n", "world-0", "sleep 600"], check=True)
    monkeypatch.setenv("STANDIN_TMUX_FAIL", "send-keys,kill-window")
    with pytest.raises(RuntimeError) as raised:
        world.stop(grace_seconds=0)
    assert raised.value.args[0].startswith("tmux target is still active after stop")
    monkeypatch.delenv("STANDIN_TMUX_FAIL")
    # The world's session ends on its own; tmux would take the plain name "world-x" for the copy now.
    subprocess.run(["tmux", "kill-session", "-t", "=world-x"], check=True)
    world.stop(grace_seconds=0)
    assert tmux_windows() == ["world-x-copy:world-0"]
    assert places.active_runs() == []
    assert run_record(world.run_file)["outcome"] == "stopped"


def test_stop_kills_the_relays_of_the_capability_proxies_ports_too(tmp_path):
    world = _zorvane.World(dir=make_world(tmp_path))
    world.start(port=free_port(), terminal_session="zp")
    access = world.connect(agent=_zorvane.Agent("claude", model="m", name="boxed", sandbox=True))
    proxy_port = int(access["env"]["ZORVANE_WORLD_HTTP_PROXY_PORT"])
    relay = subprocess.Popen(["socat", "-c", "import time; time.sleep(600)", f"TCP:localhost:{proxy_port}"],
                             executable=sys.executable)
    try:
        world.stop(grace_seconds=0)
        assert relay.wait(timeout=30) == -signal.SIGKILL
    finally:
        relay.kill()


@pytest.fixture
def started(tmp_path):
    """A started world with the given fixture arguments; stopped at the end."""
    worlds = []

    def start(*args):
        world = _zorvane.World(dir=make_world(tmp_path, args=args))
        world.start(port=free_port(), terminal_session="za")
        worlds.append(world)
        return world
    yield start
    for world in worlds:
        world.stop(grace_seconds=0)


def test_run_artifacts_are_written_relative_to_the_run(started, tmp_path):
    world = started()
    run_dir = world.run_file.parent
    world.record_recording(path="recordings/a.jsonl")
    world.record_recording(path=run_dir / "recordings" / "a.jsonl", format="other")
    with pytest.raises(RuntimeError) as raised:
        world.record_recording(path="b.jsonl", first_tick=1, total_ticks=2)
    assert raised.value.args == ("recording info requires first_tick, total_ticks, tick_rate, and duration_ms",)
    world.record_checkpoint(path=run_dir / "checkpoints" / "x.snapshot", tick=12)
    record = run_record(world.run_file)
    assert [(r["path"], r["format"], r["status"]) for r in record["recordings"]] == [
        ("recordings/a.jsonl", "zorvane-world-recording-v1", "complete"), ("b.jsonl", "zorvane-world-recording-v1",
                                                                            "complete")]
    [checkpoint] = record["checkpoints"]
    assert (checkpoint["path"], checkpoint["format"], checkpoint["tick"]) == ("checkpoints/x.snapshot",
                                                                             "zorvane-checkpoint-v1", 12)
    world.record_run(id=record["id"], name=" nightly ", outcome="complete")
    with pytest.raises(RuntimeError) as raised:
        world.record_run(id=record["id"], outcome="done")
    assert raised.value.args == ("invalid terminal run outcome 'done'",)
    record = run_record(world.run_file)
    assert (record["name"], record["outcome"], record["storage"]) == ("nightly", "complete", "durable")


def test_record_run_before_a_start_writes_nothing_and_artifacts_need_a_start(tmp_path):
    world = _zorvane.World(dir=make_world(tmp_path))
    assert world.record_run(id="x") is None
    with pytest.raises(RuntimeError) as raised:
        world.record_checkpoint(path="c")
    assert raised.value.args == ("world has not been started; call world.start(...) before writing run artifacts",)
    with pytest.raises(TypeError):
        world.record_run(id="x", outcome=None)


def test_save_stores_the_snapshot_bytes_and_declares_a_checkpoint(started):
    world = started("--snapshot-json")
    saved = world.save()
    assert (saved["format"], saved["tick"], saved["sim_time"]) == ("f1", 7, 1.5)
    assert saved["path"].parent == world.run_file.parent / "checkpoints"
    assert saved["path"].name.endswith("Z.snapshot")
    assert json.loads(saved["path"].read_text())["instance"] == {"tick": 7}
    [checkpoint] = run_record(world.run_file)["checkpoints"]
    assert (checkpoint["format"], checkpoint["tick"], checkpoint["sim_time"]) == ("f1", 7, 1.5)


def test_save_keeps_binary_snapshots_unchanged(started, tmp_path):
    world = started("--snapshot-binary")
    saved = world.save(dir=tmp_path / "snaps", name="s1")
    assert saved["path"] == tmp_path / "snaps" / "s1"
    assert saved["path"].read_bytes() == b"\x00\xff\xfe snapshot \x80"
    assert (saved["format"], saved["tick"], saved["sim_time"]) == ("world-snapshot", None, None)


def test_save_of_a_world_without_snapshots_reports_the_status(started):
    world = started()
    with pytest.raises(RuntimeError) as raised:
        world.save()
    assert raised.value.args == ("GET /snapshot returned HTTP 404; this world may not implement the save/load "
                                 "protocol\nbody: no snapshots here\n",)
    assert not (world.run_file.parent / "checkpoints").exists()


def test_api_path_fetches_with_the_access_headers(started):
    world = started()
    assert world.api_path() == "# Demo world\n"
    assert world.api_path(path="whoami", access={"headers": {"X-Session": "s-1"}}) == "s-1"
    with pytest.raises(RuntimeError) as raised:
        world.api_path(path="/missing")
    assert raised.value.args == ("world API path /missing returned HTTP 404\nbody: not found\n",)
    with pytest.raises(TypeError):
        world.api_path(access={"headers": {"X-Session": 1}})


def test_connect_joins_an_agent_and_gives_its_access(started):
    world = started()
    agent = _zorvane.Agent("claude", model="m", name="My Agent!")
    access = world.connect(agent=agent)
    assert agent.dir == world.run_file.parent / "agents" / "My_Agent_"
    assert access["base_url"] == access["internal_base_url"] == world.url
    assert access["headers"] == {"X-Session": access["session"]}
    assert access["env"]["WORLD_SESSION_ID"] == access["session"]
    assert access["env"]["WORLD_SHM_DIR"] == str(world.run_file.parent / "shm")
    assert (agent.dir / "world_session.txt").read_text() == access["session"] + "\n"
    assert world.api_path(path="/whoami", access=access) == access["session"]
    [entry] = run_record(world.run_file)["agents"]
    assert entry["world_session"] == access["session"]
    # A second connect resumes the stored session.
    assert world.connect(agent=agent)["session"] == access["session"]


def get_through_proxy(port, path, session):
    """GET `path` from a capability proxy on `port` addressed to the host "world"; the raw answer, or None
    when nothing listens there."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            connection.sendall(f"GET {path} HTTP/1.1\r\nHost: world\r\nX-Session: {session}\r\n\r\n".encode())
            answer = b""
            while chunk := connection.recv(4096):
                answer += chunk
            return answer.decode()
    except ConnectionRefusedError:
        return None


def test_a_sandboxed_agent_reaches_the_world_only_through_a_proxy_the_world_owns(started):
    world = started()
    cases = [  # provider, claude_native_sandbox, base URL without the port, ZORVANE_CLAUDE_NATIVE_SANDBOX
        ("claude", False, False, "0"),
        ("claude", True, True, None),
        ("codex", False, False, None),
    ]
    ports = []
    for index, (provider, native, bare_host, native_variable) in enumerate(cases):
        agent = _zorvane.Agent(provider, model="m", name=f"boxed-{index}", sandbox=True,
                               claude_native_sandbox=native)
        access = world.connect(agent=agent)
        port = int(access["env"]["ZORVANE_WORLD_HTTP_PROXY_PORT"])
        ports.append(port)
        assert access["base_url"] == ("http://world" if bare_host else f"http://world:{port}")
        assert access["internal_base_url"] == world.url
        assert access["env"]["WORLD_BASE_URL"] == access["base_url"]
        assert access["env"].get("ZORVANE_CLAUDE_NATIVE_SANDBOX") == native_variable
        answer = get_through_proxy(port, "/api.md", access["session"])
        assert " 200 " in answer.split("\r\n")[0] and answer.endswith("# Demo world\n")
        assert " 401 " in get_through_proxy(port, "/api.md", "not-the-session")
    assert len(set(ports)) == len(cases)
    world.stop(grace_seconds=0)
    assert [get_through_proxy(port, "/api.md", "x") for port in ports] == [None] * len(cases)


def test_connect_refuses_what_it_cannot_join(started, tmp_path):
    (tmp_path / "idle").mkdir()
    idle = _zorvane.World(dir=make_world(tmp_path / "idle"))
    agent = _zorvane.Agent("claude", model="m")
    with pytest.raises(RuntimeError) as raised:
        idle.connect(agent=agent)
    assert raised.value.args == ("world has not been started; call world.start(...) first",)
    assert agent.dir == pathlib.Path("")
    with pytest.raises(TypeError) as raised:
        idle.connect(agent=object())
    assert str(raised.value) == "argument 'agent': 'object' object cannot be converted to 'Agent'"


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api.md", timeout=10) as answer:
            return answer.status == 200
    except OSError:
        return False


def test_a_second_world_in_a_session_gets_windows_of_its_own_and_each_stop_ends_only_its_own(tmp_path, places):
    sidecar = """
        [[run.sidecar]]
        name = "web"
        command = ["python3", "-c", "import time; time.sleep(600)"]
    """
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    first = _zorvane.World(dir=make_world(tmp_path / "one", extra=sidecar))
    second = _zorvane.World(dir=make_world(tmp_path / "two", extra=sidecar))
    first_port, second_port = free_port(), free_port()
    first.start(port=first_port, terminal_session="shared")
    second.start(port=second_port, terminal_session="shared")
    assert tmux_windows() == ["shared:sidecar-0-web", "shared:world-0", "shared:world-1",
                              "shared:world-1-sidecar-0-web"]
    assert sorted(run["target"]["target"]["window"] for run in places.active_runs()) == ["world-0", "world-1"]

    first.stop(grace_seconds=0)
    first.stop(grace_seconds=0)
    assert tmux_windows() == ["shared:world-1", "shared:world-1-sidecar-0-web"]
    assert healthy(second_port)
    assert [run["target"]["target"]["window"] for run in places.active_runs()] == ["world-1"]
    second.stop(grace_seconds=0)
    assert tmux_windows() == []
    assert places.active_runs() == []


RUN_ANSWER = {"run": {"active_run_id": "a", "id": "x", "run_file": "/r/run.json",
                      "target": {"kind": "process", "target": {"pid": 1, "start_time": 0}}}}


def test_inside_a_sandbox_a_world_registers_its_run_through_the_agent_control_kinds(tmp_path, agent_control, places):
    requests = agent_control({"register_agent_run": ("register_run", RUN_ANSWER),
                              "unregister_agent_run": ("unregister_run", {"removed": True})})
    world = _zorvane.World(dir=make_world(tmp_path))
    result = world.start(port=free_port(), terminal_session="boxed")
    world.stop(grace_seconds=0)
    assert [(r["method"], r["params"]) for r in requests()] == [
        ("register_agent_run", {"run_file": str(result.run_file)}),
        ("unregister_agent_run", {"run_file": str(result.run_file)})]
    assert run_record(result.run_file)["outcome"] == "stopped"
    assert tmux_windows() == []
    assert not places.daemon_socket.exists()
