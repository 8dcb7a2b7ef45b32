#pragma once

// Starting, checking and stopping a terminal in tmux or vaskel, whichever the request or target
// names. Every operation blocks while the multiplexer's program runs; asynchronous callers run
// them on their blocking pool.

#include "multiplexer/attach.hpp"
#include "multiplexer/kind.hpp"
#include "multiplexer/target.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::multiplexer {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct TerminalStartRequest {
  // tmux: the window name (none: the session's first window, unnamed); vaskel: the agent name.
  std::optional<std::string> name;
  // vaskel: the tab label (and a new workspace's), else `name`.
  std::optional<std::string> label;
  // vaskel: the workspace to put the terminal in, or with new_workspace the new one's label.
  std::optional<std::string> workspace;
  // tmux session, or vaskel session ("default": vaskel's own).
  std::string session;
  // What runs: a provider's name for agents, "world" or "sidecar"; vaskel lays out by it.
  std::string kind;
  std::filesystem::path command_file;
  std::filesystem::path cwd;
  // Where the terminal's output is appended (tmux always; vaskel for world and sidecar).
  std::filesystem::path log_file;
  // Put on the multiplexer's command line, which others can read: never secrets.
  EnvPairs env;
  MultiplexerKind multiplexer = MultiplexerKind::Tmux;
  bool new_workspace = false;
  // tmux, a named window: the session is expected to exist, so a new window is tried before a new
  // session (either way the other follows when the first fails).
  bool session_exists = false;
};

struct StartedTerminal {
  MultiplexerTarget target;
  std::string attach_command;
};

// Throws util::Error with the driver's text.
StartedTerminal start_terminal(const TerminalStartRequest& request);

// Never fails: any failure to ask the multiplexer counts as the terminal being gone.
bool exists(const MultiplexerTarget& target) noexcept;

// Interrupts the terminal, waits up to `grace` for it to go, then kills or closes it. Succeeds at
// once, sending nothing, when it is already gone. Throws util::Error "{tmux|vaskel} target is still
// active after stop. Attach with: {}", or with the text of vaskel's failed "pane close".
void stop_with_grace(const MultiplexerTarget& target, std::chrono::milliseconds grace);

}  // namespace zorvane::multiplexer
