/*
 * Record for the agent-session-worker command: the session id it serves.
 */
#pragma once

#include <string>

namespace zorvane::cli::commands {

struct AgentSessionWorkerArgs {
  std::string session_id;
  bool operator==(const AgentSessionWorkerArgs&) const = default;
};

}  // namespace zorvane::cli::commands
