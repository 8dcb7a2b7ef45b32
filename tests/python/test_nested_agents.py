"""Nested agents end to end: a sandboxed agent under real bubblewrap runs a scenario that reaches the
daemon only through its agent control proxy, with raw frames and with the module itself, and starts,
prompts and stops a sandboxed structured agent of its own below /agents."""

import json
import os
import pathlib
import shutil
import socket
import stat
import subprocess
import sys
import zipapp

from conftest import eventually
from test_agent import PROVIDERS, stand_ins  # noqa: F401  (stand_ins is an autouse fixture)
from test_world import tmux_windows
from zorvane import _zorvane

WORLD = PROVIDERS.parents[1] / "world" / "fixtures" / "demo" / "world.py"

SCENARIO = r'''
import json, os, signal, socket, struct, sys, time, traceback

sys.path.insert(0, "/workspace")
results = {}


def send(sock, message):
    payload = json.dumps(message).encode()
    sock.sendall(struct.pack(">IB", len(payload), 1) + payload)


def receive(sock):
    data = b""
    while len(data) < 5 or len(data) < 5 + struct.unpack(">I", data[:4])[0]:
        piece = sock.recv(65536)
        if not piece:
            return None
        data += piece
    return json.loads(data[5:])


def hello(token):
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(os.environ["ZORVANE_AGENT_CONTROL_SOCKET"])
    send(sock, {"request_id": "h", "method": "hello", "params": {
        "protocol_version": 7, "minimum_protocol_version": 7, "client_name": "scenario",
        "client_version": "0", "auth_token": token}})
    return sock, receive(sock)


def whoami(port, session):
    """The world's echo of the session through the capability proxy; None when nothing listens."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
            connection.sendall(f"GET /whoami HTTP/1.1\r\nHost: world\r\nX-Session: {session}\r\n\r\n".encode())
            answer = b""
            while chunk := connection.recv(4096):
                answer += chunk
    except ConnectionRefusedError:
        return None
    return answer.decode().split("\r\n\r\n", 1)[-1]


def wait_for(condition, timeout=90):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition did not hold in time")
        time.sleep(0.1)


def answers_of(agent_dir):
    """The stand-in's answers ("ok") a nested session streamed, by message, as its event log tells."""
    try:
        with open(os.path.join(agent_dir, "runtime", "live-events.jsonl")) as f:
            events = [json.loads(line) for line in f]
    except (OSError, ValueError):
        return set()
    return {e["payload"]["message_id"] for e in events
            if e["type"] == "message.delta" and e["payload"].get("delta") == "ok"}


try:
    token = open(os.environ["ZORVANE_AGENT_CONTROL_TOKEN_FILE"]).read().strip()
    refused, answer = hello("x" * len(token))
    results["wrong_token"] = answer["result"]["code"]
    sock, answer = hello(token)
    results["welcome"] = answer["response"]
    send(sock, {"request_id": "1", "method": "status"})
    results["status"] = receive(sock)["response"]
    send(sock, {"request_id": "2", "method": "list_runtimes"})
    results["list_runtimes"] = receive(sock)["result"]["code"]
    send(sock, {"request_id": "3", "method": "stop", "params": {"target": {"kind": "daemon"}}})
    results["stop_daemon"] = receive(sock)["result"]["code"]

    try:
        os.kill(HOST_PID, signal.SIGKILL)
        results["kill"] = "sent"
    except ProcessLookupError:
        results["kill"] = "no such process"

    from zorvane import _zorvane
    _zorvane._register_run("/workspace/runs/r1/run.json")

    planted = _zorvane.Agent("claude", model="m", runtime="zorvane", dir="/agents/planted", sandbox=True,
                             binary="/workspace/planted", version="9.9.9")
    try:
        planted.start(initial_prompt="hello", system_prompt="be")
    except RuntimeError as e:
        results["planted"] = str(e)

    n1 = _zorvane.Agent("claude", model="m", runtime="zorvane", dir="/agents/n1", sandbox=True)
    # A world on a socket in the workspace, joined through the proxy; the launch takes the connection.
    connection, environment = n1._connect_http_environment(
        internal_base_url="http://localhost:9000", port=9000, internal_socket="/workspace/env/world.sock",
        additional_routes=[("GET", "/whoami")])
    port, session = connection.proxy_port, environment["session"]
    results["session"] = session
    results["whoami"] = whoami(port, session)
    results["n1"] = n1.start(initial_prompt="hello", system_prompt="be").session_id
    wait_for(lambda: answers_of("/agents/n1"))  # a prompt sent during a turn would join it
    n1.send(prompt="more")
    wait_for(lambda: len(answers_of("/agents/n1")) >= 2)
    # The nested agent may rewrite its own worker.json: its parent's stop still goes to it.
    with open("/agents/n1/runtime/worker.json") as f:
        results["n1_worker_json_session"] = json.load(f)["session_id"]
    results["whoami_while_n1_runs"] = whoami(port, session)
    results["n1_stopped"] = n1.stop(grace_seconds=0).runtime
    results["whoami_after_n1"] = whoami(port, session)
    results["n1_proxy_left"] = sorted(name for name in os.listdir("/agents/n1/runtime")
                                      if name.startswith("agent_control"))

    n2 = _zorvane.Agent("claude", model="m", runtime="zorvane", dir="/agents/n2", sandbox=True)
    results["n2"] = n2.start(initial_prompt="hello", system_prompt="be").session_id
    wait_for(lambda: answers_of("/agents/n2"))
except BaseException:
    results["error"] = traceback.format_exc()
with open("/workspace/scenario-result.tmp", "w") as f:
    json.dump(results, f)
os.rename("/workspace/scenario-result.tmp", "/workspace/scenario-result.json")
'''


def packed_claude(folder):
    """The stand-in Claude with its helpers as one file, as a sandbox that binds only the program
    file needs it."""
    source = folder / "claude-app"
    source.mkdir()
    shutil.copy(PROVIDERS / "claude", source / "__main__.py")
    for name in ("standin.py", "claude_stream.py"):
        shutil.copy(PROVIDERS / name, source / name)
    target = folder / "claude.pyz"
    zipapp.create_archive(source, target, interpreter="/usr/bin/env python3")
    return target


def runtimes(places):
    client = places.daemon_client()
    try:
        return client.request("list_runtimes")["result"]["runtimes"]
    finally:
        client.close()


def test_a_sandboxed_agent_runs_nested_agents_only_through_its_proxy_and_its_stop_ends_them(tmp_path, places):
    claude = packed_claude(tmp_path)
    outer = _zorvane.Agent("claude", model="m", dir=tmp_path / "outer", runtime="tmux", sandbox=True, binary=claude)
    workspace = outer.dir / "workspace"
    (workspace / "runs" / "r1").mkdir(parents=True)
    (workspace / "runs" / "r1" / "run.json").write_text(
        '{"schema": "zorvane.run", "schema_version": 2, "id": "run-nested-1"}\n')
    shutil.copytree(pathlib.Path(_zorvane.__file__).parent, workspace / "zorvane")
    mark = tmp_path / "planted-ran-on-host"
    planted = workspace / "planted"
    planted.write_text(f"#!/bin/sh\ntouch '{mark}' 2>/dev/null\necho 1.0.0\n")
    planted.chmod(0o755)
    (workspace / "standin-scenario.py").write_text(SCENARIO.replace("HOST_PID", str(os.getpid())))
    (workspace / "env").mkdir()
    shutil.copy(WORLD, workspace / "env" / "world.py")
    world = subprocess.Popen([sys.executable, "world.py"], cwd=workspace / "env",
                             env=dict(os.environ, WORLD_SOCKET=str(workspace / "env" / "world.sock")))
    try:
        # The file is bound a moment before the world listens: wait until it takes a connection.
        eventually(lambda: accepts(workspace / "env" / "world.sock"))
        run_the_scenario_and_stop(outer, workspace, tmp_path, places)
    finally:
        outer.stop(grace_seconds=0)  # again, harmlessly, when the test got that far
        world.kill()
        world.wait()


def accepts(path):
    """Whether a Unix socket at `path` takes a connection now."""
    probe = socket.socket(socket.AF_UNIX)
    try:
        probe.connect(str(path))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def run_the_scenario_and_stop(outer, workspace, tmp_path, places):
    """Starts the outer agent, checks what its scenario saw and left, then stops it."""
    mark = tmp_path / "planted-ran-on-host"
    outer.start(initial_prompt="hello", system_prompt="be")
    result_file = workspace / "scenario-result.json"
    eventually(result_file.exists, timeout=240)
    results = json.loads(result_file.read_text())
    assert "error" not in results, results["error"] + (workspace / "standin-scenario.log").read_text()

    # Raw frames: the token decides, and only the capability's kinds pass.
    assert (results["wrong_token"], results["welcome"], results["status"]) == ("unauthorized", "welcome", "status")
    assert (results["list_runtimes"], results["stop_daemon"]) == ("forbidden", "forbidden")
    assert results["kill"] == "no such process"
    # The planted program was asked its version inside a sandbox only.
    assert results["planted"].endswith(" reports 1.0.0"), results["planted"]
    assert not mark.exists()

    n2_dir = outer.dir / "children" / "n2"
    assert results["n1_worker_json_session"] == results["n1"]
    # The outer sandbox has a network of its own: the host's loopback, where the nested agent's proxy
    # listens, is out of its reach (the nested agent reaches it inside its own sandbox).
    assert results["whoami"] is results["whoami_while_n1_runs"] is results["whoami_after_n1"] is None
    assert results["session"]
    assert results["n1_stopped"] == "zorvane"
    assert results["n1_proxy_left"] == [], "its stop revoked its proxy"
    live = {r["runtime_id"] for r in runtimes(places)}
    assert results["n2"] in live and results["n1"] not in live
    [run] = [r for r in places.active_runs() if r["id"] == "run-nested-1"]
    assert run["target"] == {"kind": "process", "target": {"pid": os.getpid(), "start_time": 0}}
    assert stat.S_ISSOCK((n2_dir / "runtime" / "agent_control.sock").lstat().st_mode)
    # The nested agent's workspace is recorded like any agent's.
    assert (n2_dir / "workspace-blobs").is_dir()

    n2_worker = json.loads((n2_dir / "runtime" / "worker.json").read_text())["pid"]
    assert pathlib.Path(f"/proc/{n2_worker}").exists()

    outer.stop(grace_seconds=0)
    assert tmux_windows() == []
    assert not (outer.runtime_dir / "agent_control.sock").exists()
    assert results["n2"] not in {r["runtime_id"] for r in runtimes(places)}
    assert [r for r in places.active_runs() if r["id"] == "run-nested-1"] == []
    assert not (n2_dir / "runtime" / "agent_control.sock").exists()
    eventually(lambda: not pathlib.Path(f"/proc/{n2_worker}").exists(), timeout=60)
