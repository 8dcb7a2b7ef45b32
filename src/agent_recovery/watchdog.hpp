#pragma once

// The Claude recovery watchdog: a thread that watches a terminal Claude agent in its tmux pane
// through the hook files in the agent directory and, when a stop failure is followed by a
// session end, an idle prompt or a stall, runs the agent's command file again in the same pane.
// Every step goes to runtime/recovery.log.

#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvane::agent_recovery {

struct AgentRecoveryConfig {
  std::string pane_id;
  std::filesystem::path agent_dir;
  std::filesystem::path command_file;
  std::filesystem::path agent_log_file;
  std::uint64_t idle_grace_seconds = 180;
  std::uint64_t stall_grace_seconds = 300;
  std::uint64_t restart_backoff_seconds = 5;
  std::uint64_t poll_seconds = 2;
};

// runtime/recovery_watchdog.json: who watches which pane with which settings.
struct AgentRecoveryMetadata {
  std::uint32_t pid = 0;
  std::string pane_id;
  std::filesystem::path command_file;
  std::filesystem::path agent_log_file;
  std::uint64_t idle_grace_seconds = 0;
  std::uint64_t stall_grace_seconds = 0;
  std::uint64_t restart_backoff_seconds = 0;
  std::uint64_t poll_seconds = 0;
  ZORVANE_RECORD(AgentRecoveryMetadata, ZORVANE_FIELD(pid), ZORVANE_FIELD(pane_id), ZORVANE_FIELD(command_file),
                 ZORVANE_FIELD(agent_log_file), ZORVANE_FIELD(idle_grace_seconds), ZORVANE_FIELD(stall_grace_seconds),
                 ZORVANE_FIELD(restart_backoff_seconds), ZORVANE_FIELD(poll_seconds))
};

// Writes the metadata and starts the detached thread "zorvane-recovery-<pane>". Throws util::Error
// "failed to create recovery runtime dir: {}", "failed to write {}: {}", "failed to start recovery
// watchdog: {}", or the encoder's text.
void start_agent_recovery_watchdog(AgentRecoveryConfig config);

// The thread's body; returns once the pane is gone or no longer runs this agent's command file.
void watch_recovery(const AgentRecoveryConfig& config);

// True while tmux knows the pane and the pane runs the command file (as started or respawned):
// tmux answers a missing pane id with an empty line and status 0, and after a server restart
// the same id may name someone else's pane.
bool pane_runs_agent(const AgentRecoveryConfig& config);

// Words of only ASCII letters, digits and "+-./:@_" stay; others are single-quoted.
std::string shell_quote(std::string_view text);

// Appends "{time} event={} pid={} pane_id={} details={}" to runtime/recovery.log; never fails.
void log_event(const AgentRecoveryConfig& config, std::string_view event, std::string_view details);

}  // namespace zorvane::agent_recovery
