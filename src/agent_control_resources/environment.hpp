#pragma once

// A nested HTTP environment: an environment a sandboxed agent serves on a loopback port or on a
// Unix socket under /workspace, checked and made reachable from the host for a nested agent.

#include "agent_control_resources/config.hpp"
#include "daemon_api/protocol/agent_environment.hpp"
#include "unix_http_relay/relay.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::agent_control_resources {

// What must stay alive while a nested agent may use the environment. Dropping it stops what it
// holds.
struct PendingEnvironmentConnection {
  // The host directory of the joining agent: only a launch for this directory may take it over.
  std::filesystem::path agent_dir;
  std::optional<unix_http_relay::UnixHttpRelay> relay;
};

// Where the environment is reached from the host once checked.
struct NestedEnvironmentEndpoint {
  std::filesystem::path agent_dir;
  std::optional<std::filesystem::path> run_file;
  // The URL a capability proxy forwards to, and the port the join is made on.
  std::string upstream;
  std::uint16_t join_port = 0;
  // Present when the environment listens on a Unix socket.
  std::optional<unix_http_relay::UnixHttpRelay> relay;
};

// Checks the request against the sandbox and, for a socket, starts a relay to it. The URL must be
// one of the three local forms of `port` exactly; the agent directory a nested one below /agents;
// the run file a run.json in the workspace; the socket under /workspace with its real directory
// inside the controlled workspace. Throws util::Error: "nested environment URL must be local and
// match its port; got {}", ensure_nested_agent_dir's and resolve_nested_run_file's texts,
// "nested environment socket must live under /workspace", "failed to resolve controlled workspace
// {}: {}", "nested environment socket has no parent directory", "failed to resolve nested
// environment socket directory {}: {}", and the relay's.
NestedEnvironmentEndpoint nested_environment_endpoint(
    const daemon_api::protocol::ConnectAgentEnvironmentRequest& request, const AgentControlConfig& config);

}  // namespace zorvane::agent_control_resources
