"""Agent: terminal and structured agents started, prompted and stopped with the stand-in programs,
the real daemon and tmux; run attachment, environments and the files a sandbox could forge."""

import json
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

from conftest import SOURCE, eventually
import daemon_wire
from test_world import get_through_proxy, make_world, started, tmux_windows  # noqa: F401  (started is a fixture)
from zorvane import _zorvane

PROVIDERS = SOURCE / "tests" / "provider" / "stand_ins"
ANSWER_RUNTIME = {"runtime": {"runtime_id": "s-9", "kind": "agent", "state": "running", "title": "Agent",
                              "cwd": "/workspace", "agent": {"provider": "claude", "session_id": "s-9"}}}


@pytest.fixture(autouse=True)
def stand_ins(tmp_path, monkeypatch):
    """The stand-in agent programs first on PATH; returns a function giving the calls of one."""
    folder = tmp_path / "providers"
    folder.mkdir()
    for program in ("claude", "codex", "kimi"):
        (folder / program).symlink_to(PROVIDERS / program)
    log = tmp_path / "calls.jsonl"
    monkeypatch.setenv("PATH", f"{folder}:{os.environ['PATH']}")
    monkeypatch.setenv("STANDIN_LOG", str(log))
    monkeypatch.setenv("CLAUDE_CODE_OAUTH_TOKEN", "token-for-tests")
    monkeypatch.setenv("ZORVANE_CLAUDE_RECOVERY", "0")
    monkeypatch.delenv("STANDIN_MODE", raising=False)

    def calls(program):
        if not log.exists():
            return []
        return [c for c in map(json.loads, log.read_text().splitlines()) if c["program"] == program]
    return calls


def events(agent, *operations):
    lines = [json.loads(line) for line in agent.events_file.read_text().splitlines()]
    return [(e["operation"], e["status"]) for e in lines if e["operation"] in operations]


def terminal_agent(tmp_path, provider="claude", **kwargs):
    return _zorvane.Agent(provider, model="m", name="Bot 1", dir=tmp_path / "agent", runtime="tmux", **kwargs)


def test_a_terminal_agent_starts_takes_a_further_prompt_and_stops(tmp_path, run_file, places):
    agent = terminal_agent(tmp_path)
    agent._attach_run(run_file=run_file)
    runtime = agent.runtime_dir
    result = agent.start(initial_prompt="hello", system_prompt="be", env={"MY_TOKEN": "one"})
    assert (result.runtime, result.terminal_session, result.terminal_name) == ("tmux", "zorvane-claude-Bot_1", "Bot_1")
    assert (result.tmux_session, result.tmux_window) == ("zorvane-claude-Bot_1", "Bot_1")
    assert result.command_file == runtime / "start.sh" and result.events_file == agent.dir / "events.jsonl"
    assert json.loads((runtime / "active.json").read_text())["operation"] == "agent.start"
    [run] = places.active_runs()
    assert run["target"]["kind"] == "multiplexer" and run["target"]["target"]["window"] == "Bot_1"
    [entry] = json.loads(run_file.read_text())["agents"]
    assert (entry["id"], entry["name"]) == ("Bot 1", "Bot 1")

    with pytest.raises(RuntimeError) as raised:
        agent.send(prompt="again")
    assert raised.value.args[0].startswith("agent 'Bot 1' already has an active process in tmux session ")

    stopped = agent.stop(grace_seconds=0)
    session = "zorvane-claude-Bot_1"
    assert (stopped.runtime, stopped.terminal_session, stopped.tmux_session) == ("tmux", session, session)
    assert stopped.log_file == agent.dir / "logs" / "agent.log"
    assert tmux_windows() == [] and not (runtime / "active.json").exists()
    assert places.active_runs() == []

    sent = agent.send(prompt="again", env={"MY_TOKEN": "two"})
    assert (sent.runtime, sent.tmux_session, sent.tmux_window) == ("tmux", "zorvane-claude-Bot_1-send", "Bot_1-send")
    assert sent.command_file == runtime / "send.sh"
    assert json.loads((runtime / "active.json").read_text())["operation"] == "agent.send"
    # The send's secrets go to its own env file; the start's stay as they were.
    assert "two" not in (runtime / "send.sh").read_text()
    assert "MY_TOKEN='two'" in (runtime / "send.env").read_text()
    assert stat.S_IMODE((runtime / "send.env").stat().st_mode) == 0o600
    assert "MY_TOKEN='one'" in (runtime / "start.env").read_text()
    assert places.active_runs() == []  # a send registers nothing

    agent.stop(grace_seconds=0)
    assert tmux_windows() == []
    assert events(agent, "agent.start", "agent.send", "agent.stop") == [
        ("agent.start", "starting"), ("agent.start", "started"), ("agent.send", "failed"),
        ("agent.stop", "stopping"), ("agent.stop", "stopped"), ("agent.send", "starting"), ("agent.send", "started"),
        ("agent.stop", "stopping"), ("agent.stop", "stopped")]


def test_kimi_gets_its_sent_prompt_typed_into_the_terminal(tmp_path, stand_ins):
    agent = terminal_agent(tmp_path, provider="kimi")
    # A send continues the session its start recorded in the manifest.
    agent.dir.mkdir()
    (agent.dir / "manifest.json").write_text(json.dumps({"schema_version": 1, "provider": "kimi", "model": "m",
                                                         "session_id": "k-1", "workspace": "workspace",
                                                         "session": "session"}))
    agent.send(prompt="carry on")
    # Kimi reads its prompt from the terminal: typed 5 s after the terminal started.
    eventually(lambda: [c for c in stand_ins("kimi-typed") if c["line"] == "carry on"], timeout=60)
    agent.stop(grace_seconds=0)


def test_a_stop_without_a_running_agent_ends_nothing_and_says_so(tmp_path):
    agent = terminal_agent(tmp_path, terminal_session=None)
    stopped = agent.stop(grace_seconds=0)
    assert (stopped.runtime, stopped.terminal_session, stopped.tmux_session) == (None, None, None)
    lines = [json.loads(line) for line in agent.events_file.read_text().splitlines()]
    assert [(e["status"], e.get("terminal"), e["tmux_session"]) for e in lines] == [("stopping", None, None),
                                                                                   ("stopped", None, None)]


def test_the_prune_removes_links_and_never_what_they_point_to(tmp_path):
    agent = terminal_agent(tmp_path)
    outside = tmp_path / "outside"
    (outside / ".local" / "share" / "claude" / "versions" / "1.0").mkdir(parents=True)
    (outside / "venv").mkdir()
    (outside / "venv" / "keep").write_text("mine")
    workspace = agent.dir / "workspace"
    (workspace / "node_modules" / "pkg").mkdir(parents=True)
    (workspace / "node_modules" / "pkg" / "index.js").write_text("x")
    (workspace / ".venv").symlink_to(outside / "venv")
    (agent.dir / "sandbox-home").mkdir()
    (agent.dir / "sandbox-home" / ".local").symlink_to(outside / ".local")
    (agent.dir / "runtime" / "npm-cache").mkdir(parents=True)
    (workspace / "keep.txt").write_text("source")

    agent.stop(grace_seconds=0)
    assert not (workspace / "node_modules").exists() and not (agent.dir / "runtime" / "npm-cache").exists()
    assert not os.path.lexists(workspace / ".venv")
    assert (outside / "venv" / "keep").read_text() == "mine"
    assert (outside / ".local" / "share" / "claude" / "versions" / "1.0").is_dir()
    assert (workspace / "keep.txt").read_text() == "source"
    assert events(agent, "agent.cleanup") == [("agent.cleanup", "pruned_recreateable_artifacts")]


@pytest.mark.parametrize("window", [None, "w"])
def test_a_forged_active_json_stops_no_other_terminal(tmp_path, window):
    subprocess.run(["tmux", "new-session", "-d", "-s", "victim", "-n", "w", "sleep 600"], check=True)
    agent = terminal_agent(tmp_path)
    (agent.dir / "runtime").mkdir(parents=True)
    target = {"multiplexer": "tmux", "session": "victim", "window": window, "pane_id": None}
    (agent.dir / "runtime" / "active.json").write_text(json.dumps(
        {"name": "Bot 1", "kind": "claude", "operation": "agent.start", **target,
         "command_file": str(agent.dir / "runtime" / "start.sh"), "started_at": "2026-01-01T00:00:00Z"}))
    stopped = agent.stop(grace_seconds=0)
    assert stopped.runtime is None
    assert tmux_windows() == ["victim:w"]


def test_a_failed_registration_closes_the_terminal_it_started(tmp_path):
    agent = terminal_agent(tmp_path)
    unreadable = tmp_path / "run.json"
    unreadable.mkdir()
    agent._attach_run(run_file=unreadable)
    with pytest.raises(RuntimeError):
        agent.start(initial_prompt="hello", system_prompt="be")
    assert tmux_windows() == []


def structured_agent(tmp_path, name="agent", provider="claude"):
    return _zorvane.Agent(provider, model="m", dir=tmp_path / name, runtime="zorvane")


def worker_runs(agent):
    try:
        with socket.socket(socket.AF_UNIX) as probe:
            probe.connect(str(json.loads((agent.runtime_dir / "worker.json").read_text())["socket"]))
        return True
    except (OSError, ValueError):
        return False


def test_a_structured_agent_starts_takes_a_prompt_and_stops(tmp_path, run_file, places, stand_ins):
    agent = structured_agent(tmp_path)
    agent._attach_run(run_file=run_file)
    result = agent.start(initial_prompt="hello", system_prompt="be")
    assert (result.runtime, result.terminal_session, result.command_file) == ("zorvane", None, None)
    assert result.agent_dir == agent.dir and result.events_file == agent.runtime_dir / "live-events.jsonl"
    assert result.attach_command == f"zorvane app {run_file.parent}"
    assert json.loads((agent.runtime_dir / "worker.json").read_text())["session_id"] == result.session_id
    [run] = places.active_runs()
    assert run["target"] == {"kind": "runtime", "target": {"runtime_id": result.session_id}}
    assert json.loads(run_file.read_text())["agents"][0]["id"] == "agent"

    assert agent.send(prompt="more").session_id == result.session_id
    with pytest.raises(RuntimeError) as raised:
        agent.start(initial_prompt="again", system_prompt="be")
    assert raised.value.args == (f"an Zorvane session is already active for {agent.dir}",)

    stopped = agent.stop(grace_seconds=0)
    assert (stopped.runtime, stopped.log_file) == ("zorvane", agent.dir / "logs" / "session-worker.log")
    assert not worker_runs(agent)
    assert places.active_runs() == []
    assert agent.stop(grace_seconds=0).runtime is None


def test_providers_other_than_claude_get_no_structured_session(tmp_path):
    agent = structured_agent(tmp_path, provider="codex")
    with pytest.raises(RuntimeError) as raised:
        agent.start(initial_prompt="hello", system_prompt="be")
    assert raised.value.args == ("Zorvane structured sessions do not yet support codex",)
    assert not (agent.runtime_dir / "worker.json").exists()


@pytest.mark.parametrize("zorvane_bin, lookup", [
    (None, "daemon is not running and the zorvane CLI was not found in PATH; set ZORVANE_BIN"),
    ("", "daemon is not running and the zorvane CLI was not found in PATH; set ZORVANE_BIN"),
    ("providers", "ZORVANE_BIN does not name a file: {tmp}/providers"),
])
def test_a_structured_start_with_no_daemon_and_no_program_reports_both_failures(tmp_path, monkeypatch, places,
                                                                                zorvane_bin, lookup):
    monkeypatch.setenv("PATH", f"{tmp_path / 'providers'}:/usr/bin:/bin")
    if zorvane_bin is None:
        monkeypatch.delenv("ZORVANE_BIN")
    else:
        monkeypatch.setenv("ZORVANE_BIN", str(tmp_path / zorvane_bin) if zorvane_bin else "")
    with pytest.raises(RuntimeError) as raised:
        structured_agent(tmp_path).start(initial_prompt="hello", system_prompt="be")
    [text] = raised.value.args
    assert text.startswith("failed to connect to daemon: ")
    assert text.endswith("; " + lookup.format(tmp=tmp_path))
    assert not places.daemon_socket.exists()


def test_a_forged_worker_json_stops_no_other_session(tmp_path, places):
    victim = structured_agent(tmp_path, "victim")
    victim.start(initial_prompt="hello", system_prompt="be")
    forger = structured_agent(tmp_path, "forger")
    forger.runtime_dir.mkdir(parents=True)
    shutil.copy(victim.runtime_dir / "worker.json", forger.runtime_dir / "worker.json")
    assert forger.stop(grace_seconds=0).runtime is None
    assert worker_runs(victim)
    victim.stop(grace_seconds=0)


def test_a_failed_registration_stops_the_session_it_started(tmp_path, places):
    agent = structured_agent(tmp_path)
    unreadable = tmp_path / "run.json"
    unreadable.mkdir()
    agent._attach_run(run_file=unreadable)
    with pytest.raises(RuntimeError):
        agent.start(initial_prompt="hello", system_prompt="be")
    assert not worker_runs(agent)


def agent_control_welcome(runtime_dir, token, monkeypatch):
    """The answer to a hello carrying `token` on the agent control socket in `runtime_dir`."""
    monkeypatch.chdir(runtime_dir)  # the socket's full path may be too long to connect to
    with socket.socket(socket.AF_UNIX) as connection:
        connection.connect("agent_control.sock")
        daemon_wire.send(connection, {"request_id": "h", "method": "hello", "params": {
            "protocol_version": daemon_wire.PROTOCOL_VERSION, "minimum_protocol_version": daemon_wire.PROTOCOL_VERSION,
            "client_name": "py", "client_version": "0", "auth_token": token}})
        return daemon_wire.receive(connection)


def test_a_sandboxed_agent_has_an_agent_control_proxy_of_its_own_until_it_stops(tmp_path, monkeypatch):
    agent = _zorvane.Agent("claude", model="m", dir=tmp_path / "boxed", runtime="tmux", sandbox=True)
    agent.start(initial_prompt="hello", system_prompt="be")
    socket_file, token_file = agent.runtime_dir / "agent_control.sock", agent.runtime_dir / "agent_control_token"
    assert stat.S_ISSOCK(socket_file.lstat().st_mode)
    token = token_file.read_text()
    assert len(token) == 37 and stat.S_IMODE(token_file.stat().st_mode) == 0o600
    told = "".join(path.read_text(errors="replace") for path in agent.dir.rglob("*") if path.is_file()
                   and path.suffix in (".sh", ".env"))
    assert "ZORVANE_AGENT_CONTROL_SOCKET" in told and "/runtime/agent_control.sock" in told
    assert "/runtime/agent_control_token" in told
    assert agent_control_welcome(agent.runtime_dir, token.strip(), monkeypatch)["response"] == "welcome"
    refused = agent_control_welcome(agent.runtime_dir, "x" * 36, monkeypatch)
    assert refused["response"] == "error" and refused["result"]["code"] == "unauthorized", refused
    agent.stop(grace_seconds=0)
    assert not socket_file.exists() and not token_file.exists()
    assert tmux_windows() == []


def test_a_failed_sandboxed_start_stops_the_proxy_it_started(tmp_path):
    agent = _zorvane.Agent("codex", model="m", dir=tmp_path / "boxed", runtime="zorvane", sandbox=True)
    with pytest.raises(RuntimeError) as raised:
        agent.start(initial_prompt="hello", system_prompt="be")
    assert raised.value.args == ("Zorvane structured sessions do not yet support codex",)
    assert list(agent.runtime_dir.iterdir()) == []


def plant_file(path, outside):
    path.write_text("planted")


def plant_link(path, outside):
    path.symlink_to(outside)


@pytest.mark.parametrize("plant", [plant_file, plant_link])
def test_whatever_the_agent_planted_at_its_control_socket_is_replaced_and_never_followed(tmp_path, plant):
    agent = _zorvane.Agent("codex", model="m", dir=tmp_path / "boxed", runtime="zorvane", sandbox=True)
    agent.runtime_dir.mkdir(parents=True)
    outside = tmp_path / "outside"
    outside.write_text("keep me")
    plant(agent.runtime_dir / "agent_control.sock", outside)
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            agent.start(initial_prompt="hello", system_prompt="be")
        # The proxy started: the start got as far as the provider check.
        assert raised.value.args == ("Zorvane structured sessions do not yet support codex",)
    assert outside.read_text() == "keep me"


def test_a_directory_at_the_control_socket_fails_the_start_with_its_reason(tmp_path):
    agent = _zorvane.Agent("codex", model="m", dir=tmp_path / "boxed", runtime="zorvane", sandbox=True)
    (agent.runtime_dir / "agent_control.sock").mkdir(parents=True)
    with pytest.raises(RuntimeError) as raised:
        agent.start(initial_prompt="hello", system_prompt="be")
    socket_file = agent.runtime_dir / "agent_control.sock"
    assert raised.value.args == (f"failed to bind agent control socket {socket_file}: a directory is in the way",)


@pytest.mark.parametrize("kwargs, run_file, expected", [
    ({"name": "my agent!"}, "/runs/r1/run.json", "/runs/r1/agents/my_agent_"),
    ({"name": "my agent!", "run_name": "Run A"}, "/runs/r1/run.json", "/runs/r1/agents/Run_A"),
    ({}, "run.json", "agents/agent"),
    ({"dir": "/mine"}, "/", "/mine"),
])
def test_attach_run_places_an_agent_without_a_directory_in_the_run(kwargs, run_file, expected):
    agent = _zorvane.Agent("claude", model="m", **kwargs)
    agent._attach_run(run_file=run_file)
    assert agent.dir == pathlib.Path(expected)
    agent._attach_run(run_file="/elsewhere/run.json")
    assert agent.dir == pathlib.Path(expected)


@pytest.mark.parametrize("run_file", ["/", ""])
def test_attach_run_needs_a_parent_to_place_the_agent(run_file):
    with pytest.raises(RuntimeError) as raised:
        _zorvane.Agent("claude", model="m")._attach_run(run_file=run_file)
    assert raised.value.args == ("run file has no parent directory",)


def test_an_environment_joined_directly_gives_its_session_and_no_proxy(started, tmp_path):  # noqa: F811
    world = started()
    agent = _zorvane.Agent("claude", model="m", dir=tmp_path / "env-agent")
    connection, config = agent._connect_http_environment(internal_base_url=world.url, port=world.port)
    assert list(config) == ["headers", "session", "agent_id", "base_url", "internal_base_url", "env"]
    assert config["headers"] == {"X-Session": config["session"]}
    assert config["base_url"] == config["internal_base_url"] == world.url and config["env"] == {}
    assert (agent.dir / "world_session.txt").read_text().strip() == config["session"]
    assert connection.proxy_port is None
    connection.stop()
    connection.stop()
    with pytest.raises(TypeError):
        agent._connect_http_environment(internal_base_url=world.url, port=world.port, additional_routes="GET /")


def test_a_sandboxed_agent_joins_an_environment_through_a_proxy_its_connection_owns(started, tmp_path):  # noqa: F811
    world = started()
    agent = _zorvane.Agent("codex", model="m", dir=tmp_path / "boxed", sandbox=True)
    connection, config = agent._connect_http_environment(internal_base_url=world.url, port=world.port,
                                                         additional_routes=[("GET", "/whoami")])
    port = connection.proxy_port
    assert isinstance(port, int)
    assert config["base_url"] == config["env"]["WORLD_BASE_URL"] == f"http://world:{port}"
    assert config["env"]["ZORVANE_WORLD_HTTP_PROXY_PORT"] == str(port)
    assert config["internal_base_url"] == world.url
    answer = get_through_proxy(port, "/whoami", config["session"])
    assert answer.endswith("\r\n\r\n" + config["session"]), "the extra route reaches the environment"
    connection.stop()
    assert connection.proxy_port is None
    assert get_through_proxy(port, "/whoami", config["session"]) is None
    connection.stop()


def test_inside_a_sandbox_the_agent_asks_its_agent_control_socket(agent_control, tmp_path, run_file, monkeypatch):
    requests = agent_control({
        "connect_agent_environment": ("agent_environment", {
            "connection_id": "c-1", "session": "e-1", "agent_id": "a-1", "base_url": "http://world:9000",
            "internal_base_url": "http://127.0.0.1:8080", "env": [["PORT", "9000"]], "proxy_port": 9000}),
        "release_agent_environment": ("release_agent_environment", {"released": True}),
        "refresh_agent_transcripts": ("refresh_agent_transcripts", {"changed": True}),
        "launch_agent_runtime": ("launch_agent", ANSWER_RUNTIME),
        "agent_runtime_command": ("agent_command", None),
    })
    monkeypatch.chdir(tmp_path)
    agent = _zorvane.Agent("claude", model="m", dir="nested", runtime="zorvane")
    agent._attach_run(run_file=run_file)
    connection, config = agent._connect_http_environment(internal_base_url="http://127.0.0.1:8080", port=8080)
    assert (config["base_url"], config["env"], connection.proxy_port) == ("http://world:9000", {"PORT": "9000"}, 9000)
    assert agent._refresh_transcripts() is True
    result = agent.start(initial_prompt="hello", system_prompt="be")
    assert (result.session_id, result.agent_dir) == ("s-9", tmp_path / "nested")
    connection.stop()
    connection.stop()
    assert connection.proxy_port is None
    sent = {r["method"]: r["params"] for r in requests()}
    assert list(sent) == ["connect_agent_environment", "refresh_agent_transcripts", "launch_agent_runtime",
                          "agent_runtime_command", "release_agent_environment"]
    assert sent["connect_agent_environment"]["agent_dir"] == str(tmp_path / "nested")
    launch = sent["launch_agent_runtime"]
    assert (launch["agent_dir"], launch["run_file"], launch["environment_connection_id"]) == (
        str(tmp_path / "nested"), str(run_file), "c-1")
    assert ["PORT", "9000"] in launch["env"]
    assert sent["agent_runtime_command"]["command"]["text"] == "hello"
    assert sent["release_agent_environment"] == {"connection_id": "c-1"}


def test_a_first_prompt_that_fails_stops_the_session_the_start_launched(agent_control, tmp_path, monkeypatch):
    # Inside a sandbox the first prompt is a request of its own: here the proxy refuses it.
    requests = agent_control({
        "launch_agent_runtime": ("launch_agent", ANSWER_RUNTIME),
        "agent_runtime_command": ("error", {"code": "agent_command_failed",
                                            "message": "nested agent worker metadata is invalid: x"}),
        "stop": ("stop", {"stopped": True}),
    })
    monkeypatch.chdir(tmp_path)
    agent = _zorvane.Agent("claude", model="m", dir="nested", runtime="zorvane")
    with pytest.raises(RuntimeError) as raised:
        agent.start(initial_prompt="hello", system_prompt="be")
    assert "nested agent worker metadata is invalid: x" in raised.value.args[0]
    sent = [(r["method"], r.get("params")) for r in requests()]
    assert [method for method, _ in sent] == ["launch_agent_runtime", "agent_runtime_command", "stop"]
    assert sent[2][1]["target"]["runtime_id"] == "s-9", "the session it launched, whatever worker.json says"


def processes_in(folder):
    """Processes whose working directory is the folder."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "cwd") == str(folder):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def interrupt_a_structured_start(monkeypatch, stand_ins, folder, hang_args, asked, cwd=None):
    """Starts a structured Agent in a child interpreter whose provider hangs when called with
    `hang_args`, presses Ctrl+C once a call of the provider satisfies `asked` (its argv), and gives
    the child's output and exit status."""
    monkeypatch.setenv("STANDIN_MODE", "hang")
    monkeypatch.setenv("STANDIN_MODE_FOR", "claude")
    monkeypatch.setenv("STANDIN_MODE_ARGS", hang_args)
    script = textwrap.dedent(f"""
        from zorvane import _zorvane
        agent = _zorvane.Agent("claude", model="m", dir={str(folder)!r}, runtime="zorvane")
        try:
            agent.start(initial_prompt="hello", system_prompt="be")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ,
                             cwd=cwd)
    eventually(lambda: [c for c in stand_ins("claude") if asked(c["argv"])], timeout=60)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    return out, child.returncode


def test_ctrl_c_in_a_structured_start_leaves_no_session_behind(tmp_path, stand_ins, monkeypatch, places):
    # The provider hangs before it is ready, so the start waits until interrupted.
    folder = tmp_path / "agent"
    out, _ = interrupt_a_structured_start(monkeypatch, stand_ins, folder, "--permission-mode",
                                          lambda argv: argv[:1] == ["--permission-mode"])
    assert out == "interrupted\n"
    eventually(lambda: processes_in(folder / "workspace") == [], timeout=60)
    client = places.daemon_client()
    try:
        assert client.request("list_runtimes")["result"]["runtimes"] == []
    finally:
        client.close()
    assert not (folder / "runtime" / "worker.json").exists()


def test_ctrl_c_while_the_version_probe_hangs_interrupts_the_start_without_waiting_for_it(tmp_path, stand_ins,
                                                                                           monkeypatch, places):
    folder = tmp_path / "agent"
    caller = tmp_path / "caller"  # the probe's working folder, to find it by
    caller.mkdir()
    assert interrupt_a_structured_start(monkeypatch, stand_ins, folder, "--version",
                                        lambda argv: argv == ["--version"], cwd=caller) == ("interrupted\n", 0)
    # The start came back while the probe still hung: it did not sit out the probe's limit.
    probes = processes_in(caller)
    for pid in probes:
        os.kill(pid, signal.SIGKILL)
    assert probes
    assert not (folder / "runtime" / "worker.json").exists()


def test_a_structured_agent_starts_again_after_its_stop(tmp_path, run_file, places):
    agent = structured_agent(tmp_path)
    agent._attach_run(run_file=run_file)
    first = agent.start(initial_prompt="hello", system_prompt="be")
    agent.stop(grace_seconds=0)
    second = agent.start(initial_prompt="again", system_prompt="be")
    assert second.session_id != first.session_id
    assert json.loads((agent.runtime_dir / "worker.json").read_text())["session_id"] == second.session_id
    [run] = places.active_runs()
    assert run["target"] == {"kind": "runtime", "target": {"runtime_id": second.session_id}}
    assert agent.stop(grace_seconds=0).runtime == "zorvane"
    assert not worker_runs(agent)
    assert places.active_runs() == []


def test_a_vaskel_agent_is_stopped_in_the_pane_vaskel_reports(tmp_path, monkeypatch):
    (tmp_path / "vaskel").mkdir()
    monkeypatch.setenv("STANDIN_VASKEL_DIR", str(tmp_path / "vaskel"))
    agent = _zorvane.Agent("claude", model="m", name="vb", dir=tmp_path / "agent", runtime="vaskel")
    started = agent.start(initial_prompt="hello", system_prompt="be")
    assert (started.runtime, started.terminal_session, started.terminal_name) == ("vaskel", "default", "vb")
    assert (started.tmux_session, started.tmux_window, started.tmux_pane_id) == ("", None, None)
    assert started.terminal_pane_id
    stopped = agent.stop(grace_seconds=0)
    assert (stopped.runtime, stopped.terminal_session, stopped.tmux_session) == ("vaskel", "default", None)
    assert not (agent.runtime_dir / "active.json").exists()
    panes = json.loads((tmp_path / "vaskel" / "default.json").read_text())["panes"]
    pane = panes.get(started.terminal_pane_id)
    assert pane is None or not pathlib.Path(f"/proc/{pane['pid']}").exists()


@pytest.mark.parametrize("runtime", ["zorvane", "tmux"])
def test_an_agent_stop_refuses_a_grace_too_long_for_the_clock(tmp_path, runtime):
    agent = _zorvane.Agent("claude", model="m", dir=tmp_path / "agent", runtime=runtime)
    with pytest.raises(RuntimeError) as raised:
        agent.stop(grace_seconds=2**63)
    assert raised.value.args == (f"grace_seconds must be at most 3153600000; got {2**63}",)
