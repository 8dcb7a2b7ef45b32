"""The module functions: built-in texts, run registration, recordings and the session worker."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

from conftest import eventually
from zorvane import _zorvane


def test_default_system_prompt_is_the_world_agents_template():
    prompt = _zorvane.default_system_prompt()
    assert len(prompt) == 1460
    assert prompt.startswith("You are a being living in your world.\nYour name is ${WORLD_AGENT_NAME}.\n")
    assert prompt.endswith("Fetch capabilities with: ${SKILL_CURL} ${SKILL_URL}\n")


def test_reconstructable_names_are_a_new_list_each_time():
    names = _zorvane.reconstructable_workspace_names()
    assert names == [".venv", "node_modules", "__pycache__", ".pytest_cache"]
    names.append("x")
    assert len(_zorvane.reconstructable_workspace_names()) == 4


def recordings(run_file):
    return json.loads(pathlib.Path(run_file).read_text()).get("recordings", [])


def test_record_recording_joins_relative_paths_and_keeps_one_entry_per_path(run_file):
    _zorvane._record_recording(run_file=run_file, path="rec/a.jsonl", format="f1", replay_command=["play"])
    _zorvane._record_recording(run_file=str(run_file), path=run_file.parent / "rec" / "a.jsonl", format="f2",
                               replay_command=["other"], first_tick=1, total_ticks=2, tick_rate=3, duration_ms=4)
    [entry] = recordings(run_file)
    assert entry["path"] == "rec/a.jsonl"
    assert entry["format"] == "f1"
    assert entry["replay_command"] == ["play"]
    assert entry["info"] == {"first_tick": 1, "total_ticks": 2, "tick_rate": 3, "duration_ms": 4}


def test_a_partial_tick_summary_is_refused_after_the_entry_is_written(run_file):
    with pytest.raises(RuntimeError) as raised:
        _zorvane._record_recording(run_file=run_file, path="b.jsonl", format="f", replay_command=[], first_tick=0)
    assert raised.value.args == ("recording info requires first_tick, total_ticks, tick_rate, and duration_ms",)
    assert [entry["path"] for entry in recordings(run_file)] == ["b.jsonl"]


@pytest.mark.parametrize("run_file_text", ["", "/"])
def test_a_run_file_without_a_parent_cannot_take_relative_paths(run_file_text):
    with pytest.raises(RuntimeError) as raised:
        _zorvane._record_recording(run_file=run_file_text, path="b", format="f", replay_command=[])
    assert raised.value.args == (f"run file '{run_file_text}' has no parent directory",)


def test_a_missing_run_file_registers_nothing(tmp_path, places):
    with pytest.raises(RuntimeError) as raised:
        _zorvane._register_run(tmp_path / "none.json")
    assert raised.value.args == ("run id must not be empty",)
    assert _zorvane._unregister_run(tmp_path / "none.json") is None
    assert not places.daemon_socket.exists()


def test_register_starts_the_daemon_and_unregister_takes_the_run_back(run_file, places):
    _zorvane._register_run(run_file)
    [run] = places.active_runs()
    assert run["id"] == "run-py-1"
    assert run["run_file"] == str(run_file)
    assert run["target"] == {"kind": "process", "target": {"pid": os.getpid(), "start_time": 0}}
    _zorvane._unregister_run(run_file)
    assert places.active_runs() == []
    _zorvane._unregister_run(run_file)


def test_without_a_program_to_start_the_daemon_the_message_says_to_set_zorvane_bin(run_file, monkeypatch):
    monkeypatch.delenv("ZORVANE_BIN")
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(RuntimeError) as raised:
        _zorvane._register_run(run_file)
    assert raised.value.args[0] == "daemon is not running and the zorvane CLI was not found in PATH; set ZORVANE_BIN"


def test_a_program_that_exits_at_once_is_reported_with_its_status(run_file, monkeypatch, tmp_path):
    program = tmp_path / "zorvane"
    program.write_text("#!/bin/sh\nexit 3\n")
    program.chmod(0o755)
    monkeypatch.setenv("ZORVANE_BIN", str(program))
    with pytest.raises(RuntimeError) as raised:
        _zorvane._register_run(run_file)
    assert raised.value.args[0].startswith("daemon did not become ready; launcher exited with exit status: 3; see ")


def test_inside_agent_control_registration_goes_to_its_socket_with_an_absolute_path(agent_control, run_file,
                                                                                     monkeypatch, places):
    requests = agent_control({"register_agent_run": ("register_run", RUN_ANSWER),
                              "unregister_agent_run": ("unregister_run", {"removed": True})})
    monkeypatch.chdir(run_file.parent)
    _zorvane._register_run("run.json")
    _zorvane._unregister_run("run.json")
    assert [(r["method"], r["params"]) for r in requests()] == [
        ("register_agent_run", {"run_file": str(run_file)}), ("unregister_agent_run", {"run_file": str(run_file)})]
    assert not places.daemon_socket.exists()


RUN_ANSWER = {"run": {"active_run_id": "a", "id": "x", "run_file": "/r/run.json",
                      "target": {"kind": "process", "target": {"pid": 1, "start_time": 0}}}}


@pytest.mark.parametrize("method, answer, text", [
    ("register_agent_run", ("unregister_run", {"removed": True}),
     "agent control proxy returned an invalid run registration response"),
    ("unregister_agent_run", ("register_run", RUN_ANSWER), "agent control proxy returned an invalid run removal response"),
    ("register_agent_run", ("error", {"code": "forbidden", "message": "not yours"}), "not yours"),
])
def test_agent_control_answers_of_another_kind_are_refused(agent_control, run_file, method, answer, text):
    agent_control({method: answer})
    call = _zorvane._register_run if method == "register_agent_run" else _zorvane._unregister_run
    with pytest.raises(RuntimeError) as raised:
        call(run_file)
    assert raised.value.args == (text,)


def worker(session_id, stdin, **kwargs):
    script = f"from zorvane import _zorvane\n_zorvane._session_worker_main({session_id!r})\n"
    return subprocess.run([sys.executable, "-c", script], input=stdin, capture_output=True, text=True,
                          env=os.environ, timeout=120, **kwargs)


def test_session_worker_main_refuses_empty_input():
    empty = worker("s1", "")
    assert "RuntimeError: invalid worker specification: " in empty.stderr


def spec(tmp_path, session_id):
    agent = tmp_path / "agent"
    return {"session_id": session_id, "provider": "claude", "agent_dir": str(agent),
            "workspace_dir": str(agent / "workspace"), "runtime_dir": str(agent / "runtime"),
            "manifest_file": str(agent / "manifest.json"), "provider_home_dir": str(agent / "home"),
            "record_workspace": False,
            "command": {"program": "/bin/sleep", "args": ["600"], "env": [], "cwd": str(tmp_path)},
            "owner": None}


def test_session_worker_main_refuses_another_sessions_spec(tmp_path):
    other = worker("s1", json.dumps(spec(tmp_path, "s2")))
    assert "RuntimeError: worker session identity does not match its launch command" in other.stderr
    assert not (tmp_path / "agent" / "runtime").exists()


def test_ctrl_c_ends_a_session_worker_run_in_python(tmp_path):
    script = "from zorvane import _zorvane\n_zorvane._session_worker_main('s1')\n"
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ)
    child.stdin.write(json.dumps(spec(tmp_path, "s1")))
    child.stdin.close()
    eventually(lambda: (tmp_path / "agent" / "runtime").exists(), timeout=60)
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=60) != 0
    assert "KeyboardInterrupt" in child.stderr.read()


@pytest.mark.parametrize("value", ["", "   "])
def test_a_blank_agent_control_socket_still_keeps_requests_off_the_daemon_socket(run_file, places, monkeypatch,
                                                                                  value):
    monkeypatch.setenv("ZORVANE_AGENT_CONTROL_SOCKET", value)
    for call in (_zorvane._register_run, _zorvane._unregister_run):
        with pytest.raises(RuntimeError) as raised:
            call(run_file)
        assert raised.value.args == ("ZORVANE_AGENT_CONTROL_SOCKET does not name an agent control socket",)
    assert not places.daemon_socket.exists()


@pytest.mark.parametrize("spell", [os.fsencode, os.fsdecode, lambda path: pathlib.Path(os.fsdecode(path))])
def test_file_names_that_are_not_utf8_are_used_as_their_bytes(tmp_path, spell):
    folder = os.fsencode(tmp_path) + b"/run-\xff"
    os.mkdir(folder)
    run_file = folder + b"/run.json"
    with open(run_file, "w") as out:
        out.write('{"schema": "zorvane.run", "schema_version": 2, "id": "r"}\n')
    _zorvane._record_recording(run_file=spell(run_file), path="rec.h5", format="hdf5", replay_command=["x"])
    with open(run_file) as written:
        [entry] = json.load(written)["recordings"]
    assert entry["path"].endswith("rec.h5")


@pytest.mark.parametrize("arguments", [
    {"run_file": "run\x00.json", "path": "rec.h5"},
    {"run_file": b"run\x00.json", "path": "rec.h5"},
])
def test_a_nul_in_a_path_is_refused(tmp_path, arguments):
    with pytest.raises(ValueError, match="embedded null"):
        _zorvane._record_recording(**arguments, format="hdf5", replay_command=["x"])


def test_a_recording_that_would_outgrow_the_run_file_is_refused_and_the_file_stays_readable(run_file):
    with pytest.raises(RuntimeError) as raised:
        _zorvane._record_recording(run_file=run_file, path="big.h5", format="hdf5",
                                   replay_command=["x" * (5 * 1024 * 1024)])
    assert raised.value.args[0].startswith(f"failed to write run file '{run_file}': the record would take ")
    assert raised.value.args[0].endswith(" bytes, more than the 4194304 a run file may hold")
    _zorvane._record_recording(run_file=run_file, path="small.h5", format="hdf5", replay_command=["play"])
    assert [entry["path"] for entry in recordings(run_file)] == ["small.h5"]
