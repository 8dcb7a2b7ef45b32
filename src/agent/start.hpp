#pragma once

// Starting a terminal agent: an agent program running interactively in a tmux window or a vaskel
// pane, where a person can attach. Side threads live on in the calling process: the initial
// prompt sender, the Kimi auto-loop watcher and the Claude recovery watchdog.

#include "agent/options.hpp"
#include "multiplexer/kind.hpp"
#include "multiplexer/terminal.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::agent {

struct StartedAgent {
  std::string name;
  multiplexer::StartedTerminal terminal;
  std::string terminal_session;
  std::string tmux_session;  // empty for vaskel
  std::optional<std::string> tmux_window;
  std::optional<std::string> tmux_pane_id;
  std::filesystem::path agent_dir;
  std::filesystem::path command_file;
  std::filesystem::path events_file;
  std::string attach_command;  // of the planned target
  std::string provider;
  multiplexer::MultiplexerKind multiplexer = multiplexer::MultiplexerKind::Tmux;
};

// Prepares the agent, writes its command file and reports, records its workspace, starts its
// terminal and side threads and records it in runtime/active.json. Throws util::Error with the
// failing step's text; reported steps leave an "agent.start" "failed" line in events.jsonl.
StartedAgent start_agent(const AgentStartOptions& options);

// Gives a started terminal agent a further prompt: a new run of its program that continues the
// recorded provider session (runtime/send.sh, its secrets in send.env) in a new window or pane
// named "{name}-send", as the start does otherwise (checks, events "agent.send", recorder,
// active.json). The program is the one the start recorded (resolve_agent_provider_binary); the
// workspace is the agent directory's own and nothing is installed. A tmux send without a terminal
// name is refused while its session exists ("tmux session '{}' already exists. Stop the current
// agent process before sending another prompt."). Throws util::Error.
StartedAgent send_agent(AgentStartOptions options, const std::string& prompt);

// Starts the agent directory's workspace recorder once per process and enters the recording in
// the run file when one is given. Throws util::Error.
void start_workspace_for_agent(const std::filesystem::path& runtime_dir,
                               const std::optional<std::filesystem::path>& run_file, const std::string& agent_name,
                               const std::string& display_name);
// Stops and forgets the directory's recorder, if one runs.
void stop_workspace_for_agent(const std::filesystem::path& agent_dir);

// The Kimi auto-loop watcher: each time the fires file gains non-blank lines, the text is sent
// once; ends when the target is gone.
void start_kimi_autoloop_watcher(std::filesystem::path fires_file, std::string text,
                                 multiplexer::MultiplexerTarget target, std::chrono::milliseconds interval);

}  // namespace zorvane::agent
