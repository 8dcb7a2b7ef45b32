"""The module's Python face: names, signatures, argument conversion, classes and errors."""

import inspect
import os
import pathlib
import subprocess
import sys
import weakref

import pytest

from zorvane import _zorvane

NAMES = ["Agent", "HttpEnvironmentConnection", "World", "WorldStartResult", "AgentStartResult", "AgentStopResult",
         "default_system_prompt", "reconstructable_workspace_names", "_record_recording", "_register_run",
         "_unregister_run", "_session_worker_main"]


def test_the_module_registers_twelve_names_in_order():
    assert _zorvane.__all__ == NAMES
    assert [name for name in dir(_zorvane) if not name.startswith("__")] == sorted(NAMES)


@pytest.mark.parametrize("callable_, signature", [
    (lambda: _zorvane.World, "(*, dir)"),
    (lambda: _zorvane.World.start,
     "(self, /, *, port=8080, run_dir=None, base_path=Ellipsis, record=False, record_dir=None, resume=None, "
     "health_timeout=30, port_wait=120, command_file=None, log_file=None, multiplexer=Ellipsis, "
     "terminal_session=None, _tmux_session=None)"),
    (lambda: _zorvane.World.stop_teardown_with_outcome, "(self, /, grace_seconds, outcome)"),
    (lambda: _zorvane.Agent,
     "(provider, *, model, name=None, dir=None, workspace_dir=None, run_name=None, binary=None, version=None, "
     "install=Ellipsis, permission_mode=Ellipsis, auto_continue_prompt=Ellipsis, runtime=Ellipsis, "
     "terminal_session=None, terminal_name=None, bare=False, extra_args=Ellipsis, sandbox=False, "
     "claude_native_sandbox=False)"),
    (lambda: _zorvane.Agent._refresh_transcripts, "(self, /)"),
    (lambda: _zorvane.HttpEnvironmentConnection.stop, "(self, /)"),
    (lambda: _zorvane.default_system_prompt, "()"),
    (lambda: _zorvane._record_recording,
     "(*, run_file, path, format, replay_command, first_tick=None, total_ticks=None, tick_rate=None, "
     "duration_ms=None)"),
    (lambda: _zorvane._session_worker_main, "(session_id)"),
])
def test_signatures_are_reported_from_the_documentation(callable_, signature):
    assert str(inspect.signature(callable_())) == signature


def test_getters_come_in_table_order_and_have_no_documentation():
    getters = [name for name, value in vars(_zorvane.WorldStartResult).items() if inspect.isgetsetdescriptor(value)]
    assert getters == ["command", "start_command", "delegated", "run_command", "env", "url", "command_file",
                       "log_file", "run_file"]
    assert _zorvane.WorldStartResult.url.__doc__ is None


@pytest.mark.parametrize("kwargs, error, text", [
    ({"install": None}, TypeError, "argument 'install': 'NoneType' object cannot be converted to 'str'"),
    ({"extra_args": "--flag"}, TypeError, "argument 'extra_args': "),
    ({"extra_args": ["a", 1]}, TypeError, "argument 'extra_args': 'int' object cannot be converted to 'str'"),
    ({"bare": 1}, TypeError, "argument 'bare': 'int' object cannot be converted to 'bool'"),
    ({"runtime": None}, TypeError, "argument 'runtime': "),
    ({"dir": 5}, TypeError, "argument 'dir': "),
    ({"dir": "a\x00b"}, ValueError, "embedded null byte"),
    ({"runtime": "TMUX"}, RuntimeError, "unsupported agent runtime TMUX; expected 'zorvane', 'tmux', or 'vaskel'"),
    ({"runtime": " tmux", "install": "x"}, RuntimeError, "unsupported agent runtime  tmux;"),
    ({"install": "If-Missing"}, RuntimeError,
     "invalid agent install policy 'If-Missing'; expected 'prompt', 'if-missing', or 'never'"),
])
def test_agent_arguments_are_converted_or_refused_by_name(kwargs, error, text):
    with pytest.raises(error) as raised:
        _zorvane.Agent("claude", model="m", **kwargs)
    assert str(raised.value).startswith(text)
    if error is TypeError and "argument" in text:
        assert raised.value.__cause__ is not None


def test_calls_that_do_not_match_the_parameters_are_type_errors_in_cpython_words():
    cases = [
        (lambda: _zorvane.Agent("claude", "m"), "Agent() takes 1 positional argument but 2 were given"),
        (lambda: _zorvane.Agent("claude"), "Agent() missing 1 required keyword-only argument: 'model'"),
        (lambda: _zorvane.Agent(model="m"), "Agent() missing 1 required positional argument: 'provider'"),
        (lambda: _zorvane.Agent("claude", model="m", colour=1), "Agent() got an unexpected keyword argument 'colour'"),
        (lambda: _zorvane.Agent("claude", model="m", provider="x"), "Agent() got multiple values for argument 'provider'"),
        (lambda: _zorvane.default_system_prompt(1), None),
        (lambda: _zorvane._record_recording(run_file="r"),
         "_record_recording() missing 3 required keyword-only arguments: 'path', 'format', and 'replay_command'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as raised:
            call()
        if text:
            assert str(raised.value) == text


@pytest.mark.parametrize("value, error", [(2**32, OverflowError), (-1, OverflowError), ("1", TypeError),
                                          (1.5, TypeError)])
def test_integers_out_of_range_overflow_unprefixed(tmp_path, value, error):
    with pytest.raises(error) as raised:
        _zorvane._record_recording(run_file=tmp_path / "run.json", path="r", format="f", replay_command=[],
                                   tick_rate=value)
    assert str(raised.value).startswith("argument 'tick_rate': ") == (error is TypeError)
    assert not (tmp_path / "run.json").exists()


def test_agent_defaults_and_derived_paths():
    agent = _zorvane.Agent("claude", model="m")
    assert (agent.name, agent.run_name, agent.runtime, agent.provider) == ("agent", "agent", "tmux", "claude")
    assert agent.dir == pathlib.Path("")
    assert agent.workspace_dir == pathlib.Path("workspace")
    assert agent.events_file == pathlib.Path("events.jsonl")
    named = _zorvane.Agent("codex", model="m", name="n", run_name="", dir=pathlib.Path("/a"), runtime="vaskel",
                           install="if-missing", extra_args=("x", "y"))
    assert (named.run_name, named.runtime_dir, named.log_dir) == ("n", pathlib.Path("/a/runtime"),
                                                                  pathlib.Path("/a/logs"))
    sandboxed = _zorvane.Agent("claude", model="m", workspace_dir="/w", sandbox=True)
    assert (sandboxed.visible_workspace_dir, sandboxed.workspace_dir) == ("/workspace", pathlib.Path("/w"))
    assert _zorvane.Agent("claude", model="m", workspace_dir="/w").visible_workspace_dir == "/w"


def test_classes_cannot_be_subclassed_extended_or_made_without_a_constructor():
    for name in ("WorldStartResult", "AgentStartResult", "AgentStopResult", "HttpEnvironmentConnection"):
        with pytest.raises(TypeError) as raised:
            getattr(_zorvane, name)()
        assert str(raised.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("MyWorld", (_zorvane.World,), {})
    agent = _zorvane.Agent("claude", model="m")
    with pytest.raises(AttributeError):
        agent.name = "other"
    with pytest.raises(AttributeError):
        agent.colour = "blue"
    with pytest.raises(TypeError):
        weakref.ref(agent)


def test_failures_are_runtime_errors_holding_only_the_message(tmp_path):
    with pytest.raises(RuntimeError) as raised:
        _zorvane.World(dir=tmp_path / "missing")
    assert len(raised.value.args) == 1
    assert raised.value.args[0].startswith("failed to resolve world source: ")
    with pytest.raises(RuntimeError) as raised:
        _zorvane.Agent("claude", model="m").start(initial_prompt="p", system_prompt="s", env={"A": 1})
    assert raised.value.args == ("agent dir is not set; pass Agent(dir=...) or connect the agent to a started World",)


def test_a_second_import_in_one_process_is_an_import_error():
    script = ("import sys\nfrom zorvane import _zorvane\ndel sys.modules['zorvane._zorvane']\n"
              "try:\n    import zorvane._zorvane\nexcept ImportError as e:\n    print('refused', e)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert result.stdout.startswith("refused "), result.stderr


def test_only_the_initialiser_is_exported():
    result = subprocess.run(["nm", "-D", "--defined-only", _zorvane.__file__], capture_output=True, text=True,
                            check=True)
    assert [line.split()[-1] for line in result.stdout.splitlines()] == ["PyInit__zorvane"]
    assert _zorvane.__file__.endswith("_zorvane.abi3.so")
