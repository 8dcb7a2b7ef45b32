#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::daemon_api::client {

// The agent control socket of a sandboxed agent and the capability token its hello carries.
struct AgentControlEndpoint {
  std::filesystem::path socket;
  std::string token;
};

// From ZORVANE_AGENT_CONTROL_SOCKET and ZORVANE_AGENT_CONTROL_TOKEN (used as set) or
// ZORVANE_AGENT_CONTROL_TOKEN_FILE (its content trimmed). Nothing when the socket variable is
// unset, not UTF-8 or blank. Throws util::Error:
//   "ZORVANE_AGENT_CONTROL_TOKEN or ZORVANE_AGENT_CONTROL_TOKEN_FILE is required when agent control is configured"
//   "failed to read ZORVANE_AGENT_CONTROL_TOKEN_FILE {file}: {error}"
//   "agent control token is empty"
std::optional<AgentControlEndpoint> agent_control_endpoint();

// Whether this process's requests go to an agent control socket: ZORVANE_AGENT_CONTROL_SOCKET is
// present, even blank (a blank one then fails to connect rather than reach the daemon socket).
bool agent_control_configured();

}  // namespace zorvane::daemon_api::client
