/*
 * Describes the Python class Agent over scripting::Agent as static tables: a class name, a
 * constructor signature, construct, a method table and a getter table. The signatures use the form
 * binding::parse_signature reads: '$self' and '*' are skipped, and an item with '=' is optional
 * whatever follows it. So the order of names in a signature fixes the index each body reads. For
 * example, install is the ninth constructor name and construct reads it as args.text(8, "prompt").
 * The '...' defaults in these strings are only display text; the real values are the fallbacks the
 * bodies pass to Args.
 */
#pragma once

// The Agent class over scripting::Agent.

#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "scripting/agent_handle.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::python {

// The agent's state and operations are the library's; this header adds the Python class.
using scripting::Agent;
using scripting::agent_operation_env;
using scripting::AgentCells;
using scripting::AgentControlSlot;
using scripting::Cell;
using scripting::MultiplexerPlacement;
using scripting::require_agent_dir;

// Methods whose bodies live with their operations.
PyObject* agent_connect_http_environment(Agent& agent, const binding::Args& args);
// Implemented in agent_environment.cpp and agent_run.cpp, each taking the Agent and the already
// parsed call arguments.
PyObject* agent_attach_run(Agent& agent, const binding::Args& args);
PyObject* agent_refresh_transcripts(Agent& agent, const binding::Args& args);
PyObject* agent_start(Agent& agent, const binding::Args& args);
PyObject* agent_send(Agent& agent, const binding::Args& args);
PyObject* agent_stop(Agent& agent, const binding::Args& args);

struct AgentClass {
  using Value = Agent;
  static constexpr const char* kName = "Agent";
  // Every name after '*' is keyword-only, so the only positional parameter is provider. A call
  // such as Agent("x", "m") therefore raises the positional-count TypeError from Args.
  static constexpr const char* kConstructor =
      "(provider, *, model, name=None, dir=None, workspace_dir=None, run_name=None, binary=None, version=None, "
      "install=..., permission_mode=..., auto_continue_prompt=..., runtime=..., terminal_session=None, "
      "terminal_name=None, bare=False, extra_args=..., sandbox=False, claude_native_sandbox=False)";
  static Agent construct(const binding::Args& args);
  // Each entry also names how the Agent is borrowed for the call. _attach_run is the only method
  // that asks for exclusive access; the others take it shared.
  static constexpr std::array kMethods{
      binding::Method<Value>{"_connect_http_environment",
                             "($self, *, internal_base_url, port, internal_socket=None, base_path=..., "
                             "additional_routes=...)",
                             binding::Borrow::shared, &agent_connect_http_environment},
      binding::Method<Value>{"_attach_run", "($self, *, run_file)", binding::Borrow::exclusive, &agent_attach_run},
      binding::Method<Value>{"_refresh_transcripts", "($self)", binding::Borrow::shared, &agent_refresh_transcripts},
      binding::Method<Value>{"start", "($self, *, initial_prompt, system_prompt, env=None)", binding::Borrow::shared,
                             &agent_start},
      binding::Method<Value>{"send", "($self, *, prompt, env=None)", binding::Borrow::shared, &agent_send},
      binding::Method<Value>{"stop", "($self, *, grace_seconds=10, env=None)", binding::Borrow::shared, &agent_stop},
  };
  // Getters are read-only views. Several report computed values rather than stored fields:
  // run_name gives effective_run_name() and workspace_dir gives workspace(), so they can differ
  // from what construct stored. Path getters return pathlib objects, while visible_workspace_dir
  // goes through to_python instead.
  static constexpr std::array kGetters{
      binding::Getter<Value>{"provider", [](const Value& a) { return binding::to_python(a.provider); }},
      binding::Getter<Value>{"name", [](const Value& a) { return binding::to_python(a.name); }},
      binding::Getter<Value>{"run_name", [](const Value& a) { return binding::to_python(a.effective_run_name()); }},
      binding::Getter<Value>{"runtime", [](const Value& a) { return binding::to_python(a.runtime); }},
      binding::Getter<Value>{"dir", [](const Value& a) { return binding::path_to_pathlib(a.dir); }},
      binding::Getter<Value>{"workspace_dir", [](const Value& a) { return binding::path_to_pathlib(a.workspace()); }},
      binding::Getter<Value>{"runtime_dir", [](const Value& a) { return binding::path_to_pathlib(a.runtime_dir()); }},
      binding::Getter<Value>{"log_dir", [](const Value& a) { return binding::path_to_pathlib(a.log_dir()); }},
      binding::Getter<Value>{"events_file", [](const Value& a) { return binding::path_to_pathlib(a.events_file()); }},
      binding::Getter<Value>{"visible_workspace_dir",
                             [](const Value& a) { return binding::to_python(a.visible_workspace()); }},
  };
};

}  // namespace zorvane::python
