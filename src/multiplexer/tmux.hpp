#pragma once

// The tmux driver: runs the program "tmux" from PATH and nothing else. Every target it sends is
// exact ("=session", "=session:", "=session:=window"): tmux resolves a plain name by prefix and
// pattern, so "zorvane-claude-a" would reach a session "zorvane-claude-ab" when only that one lives.

#include "multiplexer/terminal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::multiplexer::tmux {

// A session or window name as tmux keeps it: "." and ":" become "_" (tmux renames such sessions
// and cannot address such windows). Every name the driver is given passes through here.
std::string safe_name(std::string_view name);

// "session:window", or the session alone: for messages and paste buffer names.
std::string target_text(const TmuxTarget& target);
// The exact form for "-t": "=session:=window", or "=session:" for the session's current window.
std::string exact_target(const TmuxTarget& target);

// Makes the log's folder, then starts the command file detached in a new window (named, in an
// existing session) or a new session, pipes its output to the log and reads its pane id, all in
// one run of tmux (two when the session's existence was not what the request expected). Throws
// util::Error: "failed to create log dir {}: {}" (nothing started), "failed to start tmux
// target: {}", "failed to start tmux target '{}'", "failed to configure tmux logging for '{}'"
// (the window is killed then), "failed to get tmux pane id for '{}'".
StartedTerminal start_terminal(const TerminalStartRequest& request);
// As start_terminal, in a new session only: nothing, and nothing started, when the session exists
// already (one run of tmux when it does not, two when it does).
std::optional<StartedTerminal> start_in_new_session(const TerminalStartRequest& request);

bool session_exists(const std::string& session) noexcept;
// The names of the session's windows in tmux's order; nothing when it has none or tmux cannot be
// asked.
std::optional<std::vector<std::string>> window_names(const std::string& session) noexcept;
// False for a vaskel target and on any failure.
bool target_exists(const MultiplexerTarget& target) noexcept;

// The start commands of every pane that stopping the target would end (its window's panes, or the
// whole session's without a window), as tmux shows them; nothing when tmux cannot be asked.
std::optional<std::vector<std::string>> pane_start_commands(const TmuxTarget& target) noexcept;

// Types the text (a bracketed paste, else literal keys) and presses Enter. Failures are not
// reported; a vaskel target is left alone.
void send_text(const MultiplexerTarget& target, const std::string& text) noexcept;
// Sends Ctrl-C; failures are not reported.
void send_ctrl_c(const MultiplexerTarget& target) noexcept;
// Kills the window, or the session without a window; failures are not reported.
void kill_target(const std::string& session, const std::optional<std::string>& window) noexcept;

}  // namespace zorvane::multiplexer::tmux
