#pragma once

// An agent as the scripting API (the Python module's Agent) holds it: one coding agent's
// description (provider, model, names, directories, launch options), fixed at construction except
// `dir`, and the shared cells its operations and a connected world read and write, each a value
// behind its own lock.

#include "agent/options.hpp"
#include "agent/stop.hpp"
#include "agent_control/proxy/proxy.hpp"
#include "vocabulary/install_policy.hpp"
#include "world/config.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::scripting {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A value shared by an Agent and what it is connected to, behind a lock held only to copy in or out.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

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
  // A connected world's sandbox settings; an agent of no world gets no dependency root.
  Cell<world::SandboxConfig> sandbox_config{world::SandboxConfig{.add_deps_lib_to_library_path = false}};
  Cell<std::optional<MultiplexerPlacement>> multiplexer_placement;
  Cell<Pairs> world_environment;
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

// The launcher's options for everything the agent describes, with the operation's environment, run
// file and sandbox settings; each kind of start adds its own.
agent::AgentStartOptions start_options(const Agent& agent, Pairs env, std::optional<std::filesystem::path> run_file,
                                       world::SandboxConfig sandbox);

// The stopper's options for everything the agent describes, with the operation's environment; the
// terminal's placement and the grace are the caller's.
agent::AgentStopOptions stop_options(const Agent& agent, Pairs env);

// The agent's world environment, then the call's pairs; for "claude" exactly one
// ZORVANE_CLAUDE_NATIVE_SANDBOX pair, last, after the agent's flag.
Pairs agent_operation_env(const Agent& agent, Pairs call_env);

}  // namespace zorvane::scripting
