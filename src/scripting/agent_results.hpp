/*
 * Plain records that an agent's start, send and stop fill in for the script; the tmux fields sit
 * beside the terminal fields, which are not tied to one multiplexer.
 */
#pragma once

// What an agent's start, send and stop report to the script.

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::scripting {

struct AgentStartResult {
  std::string runtime;
  std::optional<std::string> session_id;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  std::optional<std::string> terminal_pane_id;
  std::optional<std::string> tmux_session;
  std::optional<std::string> tmux_window;
  std::optional<std::string> tmux_pane_id;
  std::filesystem::path agent_dir;
  std::optional<std::filesystem::path> command_file;
  std::filesystem::path events_file;
  std::string attach_command;
};

struct AgentStopResult {
  // Empty when the stop found nothing running. A structured stop sets it only when it stopped
  // something, and a terminal stop only when it found a target.
  std::optional<std::string> runtime;
  std::optional<std::string> terminal_session;
  std::optional<std::string> tmux_session;
  std::filesystem::path agent_dir;
  std::filesystem::path events_file;
  std::filesystem::path log_file;
};

}  // namespace zorvane::scripting
