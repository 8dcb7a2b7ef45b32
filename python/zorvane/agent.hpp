#pragma once

// The Agent class: one coding agent's description (provider, model, names, directories, launch
// options), fixed at construction except `dir`, and the shared cells its operations and a
// connected World read and write, each a value behind its own lock.

#include "agent_control/proxy/proxy.hpp"
#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "vocabulary/install_policy.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::python {

// A value shared by an Agent and what it is connected to, behind a lock held only to copy in or out.
template <class T>
class Cell {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct SandboxSettings {
  std::optional<std::filesystem::path> deps_root;
  bool enable_weaker_nested_sandbox = false;
  bool add_deps_lib_to_library_path = false;
};

struct MultiplexerPlacement {
  std::string session;
  std::optional<std::string> terminal_name;
  std::optional<std::string> workspace;
};

// The agent control proxy a sandboxed agent reaches the daemon through, at most one per Agent.
// Started and shut down under its mutex, so two threads never start two or stop one twice.
struct AgentControlSlot {
  std::mutex mutex;
  std::optional<agent_control::proxy::AgentControlProxy> proxy;
};

struct AgentCells {
  Cell<SandboxSettings> sandbox_config;
  Cell<std::optional<MultiplexerPlacement>> multiplexer_placement;
  Cell<binding::Pairs> world_environment;
  Cell<std::optional<std::filesystem::path>> run_file;
  Cell<std::optional<std::filesystem::path>> run_registration;
  Cell<std::optional<std::string>> environment_connection_id;
  // The runtime id of the structured session this agent launched, until it is stopped.
  Cell<std::optional<std::string>> launched_session;
  AgentControlSlot agent_control;
};

struct Agent {
  std::string provider;
  std::string model;
  std::string name = "agent";
  std::filesystem::path dir;
  std::optional<std::filesystem::path> workspace_dir;
  std::string run_name;
  std::optional<std::filesystem::path> binary;
  std::optional<std::string> version;
  vocabulary::InstallPolicy install = vocabulary::InstallPolicy::Prompt;
  std::string permission_mode;
  std::string auto_continue_prompt;
  std::string runtime;
  std::vector<std::string> extra_args;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  bool bare = false;
  bool sandbox = false;
  bool claude_native_sandbox = false;
  std::shared_ptr<AgentCells> cells = std::make_shared<AgentCells>();

  // `run_name` when not empty, else `name`.
  const std::string& effective_run_name() const { return run_name.empty() ? name : run_name; }
  std::filesystem::path workspace() const { return workspace_dir ? *workspace_dir : dir / "workspace"; }
  std::filesystem::path runtime_dir() const { return dir / "runtime"; }
  std::filesystem::path log_dir() const { return dir / "logs"; }
  std::filesystem::path events_file() const { return dir / "events.jsonl"; }
  std::string visible_workspace() const { return sandbox ? "/workspace" : workspace().string(); }
};

// Fails with "agent dir is not set; pass Agent(dir=...) or connect the agent to a started World".
void require_agent_dir(const std::filesystem::path& dir);

// The agent's world environment, then the call's pairs; for "claude" exactly one
// ZORVANE_CLAUDE_NATIVE_SANDBOX pair, last, after the agent's flag.
binding::Pairs agent_operation_env(const Agent& agent, binding::Pairs call_env);

// Methods whose bodies live with their operations.
PyObject* agent_connect_http_environment(Agent& agent, const binding::Args& args);
PyObject* agent_attach_run(Agent& agent, const binding::Args& args);
PyObject* agent_refresh_transcripts(Agent& agent, const binding::Args& args);
PyObject* agent_start(Agent& agent, const binding::Args& args);
PyObject* agent_send(Agent& agent, const binding::Args& args);
PyObject* agent_stop(Agent& agent, const binding::Args& args);

struct AgentClass {
  using Value = Agent;
  static constexpr const char* kName = "Agent";
  static constexpr const char* kConstructor =
      "(provider, *, model, name=None, dir=None, workspace_dir=None, run_name=None, binary=None, version=None, "
      "install=..., permission_mode=..., auto_continue_prompt=..., runtime=..., terminal_session=None, "
      "terminal_name=None, bare=False, extra_args=..., sandbox=False, claude_native_sandbox=False)";
  static Agent construct(const binding::Args& args);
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
