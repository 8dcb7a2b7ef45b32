#pragma once

// A nested HTTP environment: an environment a sandboxed agent serves on a Unix socket under
// /workspace, checked and made reachable from the host for a nested agent. (Its loopback port, also
// named, is inside the sandbox's own network, out of the host's reach.)

#include "agent_control/relay/tcp_to_unix_relay.hpp"
#include "agent_control/resources/config.hpp"
#include "daemon_api/protocol/agent_environment.hpp"
#include "proxy/world_capability_proxy.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::agent_control::resources {

// What must stay alive while a nested agent may use the environment. Dropping it stops the
// capability proxy first, then the relay behind it (members end in reverse order).
struct PendingEnvironmentConnection {
  // The host directory of the joining agent: only a launch for this directory may take it over.
  std::filesystem::path agent_dir;
  std::optional<agent_control::relay::TcpToUnixRelay> relay;
  std::optional<zorvane::proxy::WorldCapabilityProxy> capability_proxy;
};

// Where the environment is reached from the host once checked.
struct NestedEnvironmentEndpoint {
  std::filesystem::path agent_dir;
  std::optional<std::filesystem::path> run_file;
  // The URL a capability proxy forwards to, and the port the join is made on.
  std::string upstream;
  std::uint16_t join_port = 0;
  // Present when the environment listens on a Unix socket.
  std::optional<agent_control::relay::TcpToUnixRelay> relay;
};

// Checks the request against the sandbox and, for a socket, starts a relay to it. The URL must be
// one of the three local forms of `port` exactly; the agent directory a nested one below /agents;
// the run file a run.json in the workspace; the socket under /workspace with its real directory
// inside the controlled workspace. The relay reaches only the socket file found there now. Throws util::Error: "nested
// environment URL must be local and match its port; got {}", ensure_nested_agent_dir's and resolve_nested_run_file's
// texts, kNestedEnvironmentNeedsSocket, "nested environment socket must live under /workspace", "failed to resolve
// controlled workspace
// {}: {}", "nested environment socket has no parent directory", "failed to resolve nested
// environment socket directory {}: {}", and the relay's.
inline constexpr std::string_view kNestedEnvironmentNeedsSocket =
    "nested environment must listen on a Unix socket under /workspace: the sandbox's loopback is its own";

NestedEnvironmentEndpoint nested_environment_endpoint(
    const daemon_api::protocol::ConnectAgentEnvironmentRequest& request, const AgentControlConfig& config);

struct ConnectedEnvironment {
  daemon_api::protocol::AgentEnvironmentResponse answer;
  PendingEnvironmentConnection connection;
};

// The whole connection: the checks and relay above, a world capability proxy in front of the
// environment (host "world", the joining agent's world_session.txt, header "X-Session", the
// request's routes), the join made as that agent, and the answer: base URL "http://world" for a
// Claude that keeps its native sandbox behind socat, else "http://world:{proxy port}"; the join's
// variables then ZORVANE_WORLD_HTTP_PROXY_PORT (and ZORVANE_CLAUDE_NATIVE_SANDBOX=0 for a Claude
// without its native sandbox); a fresh connection id. Blocking. Throws util::Error with the texts
// above, the capability proxy's, "failed to build agent implementation for HTTP environment
// connection: {}" and the join's; whatever it started before a failure is stopped.
ConnectedEnvironment connect_nested_environment(const daemon_api::protocol::ConnectAgentEnvironmentRequest& request,
                                                const AgentControlConfig& config);

}  // namespace zorvane::agent_control::resources
