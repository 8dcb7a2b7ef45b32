#pragma once

// Stopping a terminal agent: Ctrl-C and a grace period for the terminal it runs in, then its
// recorder, its transcripts, the artifacts its next start makes again and runtime/active.json,
// between "agent.stop" events "stopping" and "stopped" in events.jsonl.

#include "agent/command_file.hpp"
#include "agent/operation_log.hpp"
#include "multiplexer/target.hpp"
#include "provider/common/context.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::agent {

struct AgentStopOptions {
  std::string provider;  // as requested: "claude", "codex" or "kimi"
  std::string name;
  std::filesystem::path dir;
  std::string model;
  std::string permission_mode;
  std::string auto_continue_prompt;
  EnvPairs env;
  std::vector<std::string> extra_args;
  std::optional<std::string> binary;
  std::optional<std::string> multiplexer;
  // Used only without runtime/active.json.
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  std::chrono::seconds grace{10};
  bool sandbox = false;
  bool bare = false;
};

struct StoppedAgent {
  std::string name;
  std::filesystem::path agent_dir;
  std::filesystem::path events_file;
  std::filesystem::path log_file;
  std::optional<std::string> tmux_session;
  // What was stopped; nothing when no terminal was found.
  std::optional<multiplexer::MultiplexerTarget> target;
  std::string provider;
};

// The terminal the request names when no active.json does: with a session and a multiplexer
// word that parses, that session's window of the terminal name (the session without one).
std::optional<multiplexer::MultiplexerTarget> planned_stop_target(const AgentStopOptions& options);

// The "agent.stop" "failed" report.
OperationReport stop_failure_report(const provider::AgentContext& context, const AgentStopOptions& options,
                                    const std::string& error);

// Whether the terminal runs this agent's own command file: every tmux pane that stopping it would
// end was started with runtime/start.sh or send.sh of `runtime_dir`, or vaskel's "agent get"
// reports the recorded pane. active.json is writable from inside a sandbox, so the target it
// records counts only then.
bool terminal_runs_agent(const multiplexer::MultiplexerTarget& target, const std::filesystem::path& runtime_dir);

// Removes what workspace preparation makes again (the workspace's .venv, node_modules,
// __pycache__, .pytest_cache; runtime/python, npm-home, npm-cache;
// sandbox-home/.local/share/claude/versions), never following a link below the agent directory,
// and appends one "agent.cleanup" event when it removed anything. Throws util::Error "failed to
// prune recreateable agent artifact '{}': {}" (later paths not tried) or "failed to write cleanup
// event {}: {}".
void prune_recreateable_artifacts(const provider::AgentContext& context, const AgentStopOptions& options,
                                  const std::string& provider_name, const std::filesystem::path& events_file);

// Stops the agent (see the file comment). The terminal is the one active.json records when it
// runs this agent (terminal_runs_agent), none when it does not, and planned_stop_target without
// active.json. Throws util::Error with the failing step's text; most steps also append a
// "failed" report.
StoppedAgent stop_agent(const AgentStopOptions& options);

}  // namespace zorvane::agent
