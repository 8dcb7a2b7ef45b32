#pragma once

// An Agent's joins: to a started world's HTTP API or another HTTP environment, directly on the
// host or through the agent control socket when this process runs inside an agent's sandbox; and
// its run and transcripts. Everything blocks; a binding calls the joins with its interpreter lock
// released.

#include "proxy/world_capability_proxy.hpp"
#include "scripting/agent_handle.hpp"
#include "world_lifecycle/lifecycle.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::scripting {

// What an agent holds of a joined environment, as a script sees it.
struct EnvironmentAccess {
  std::string session;
  std::string agent_id;
  // The URL the agent reaches the environment by: its own, or its capability proxy's.
  std::string base_url;
  std::string internal_base_url;
  Pairs env;
};

struct EnvironmentConnection;

// Releases what the connection still holds (the agent control proxy's connection, its own
// capability proxy, the socat relays of its port) and empties it. Never fails.
void release_environment_connection(EnvironmentConnection& connection) noexcept;

// One environment connection, owned until released: a dropped one is released too.
struct EnvironmentConnection {
  std::optional<std::string> connection_id;
  // Made here for a sandboxed agent outside agent control.
  std::optional<proxy::WorldCapabilityProxy> capability_proxy;
  std::optional<std::uint16_t> proxy_port;

  EnvironmentConnection() = default;
  EnvironmentConnection(std::optional<std::string> id, std::optional<std::uint16_t> port)
      : connection_id(std::move(id)), proxy_port(port) {}
  explicit EnvironmentConnection(proxy::WorldCapabilityProxy proxy)
      : capability_proxy(std::move(proxy)), proxy_port(capability_proxy->port()) {}
  EnvironmentConnection(EnvironmentConnection&& other) noexcept
      : connection_id(std::exchange(other.connection_id, std::nullopt)),
        capability_proxy(std::exchange(other.capability_proxy, std::nullopt)),
        proxy_port(std::exchange(other.proxy_port, std::nullopt)) {}
  EnvironmentConnection& operator=(EnvironmentConnection&&) = delete;
  ~EnvironmentConnection() { release_environment_connection(*this); }
};

// An HTTP environment to join: its loopback URL and port, or (inside a sandbox) its socket under
// /workspace, with the routes beyond the world API's the agent may use.
struct EnvironmentRequest {
  std::string internal_base_url;
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> internal_socket;
  std::string base_path;
  Pairs additional_routes;
};

struct EnvironmentJoin {
  EnvironmentAccess access;
  EnvironmentConnection connection;
};

// Joins the agent to the environment with its run file; the agent keeps the environment's
// variables and connection id for its start. Throws util::Error.
EnvironmentJoin connect_http_environment(const Agent& agent, const EnvironmentRequest& request);

// An agent's join to a world or HTTP environment at `url` on the host: a sandboxed agent's goes
// through a capability proxy of its own (with the extra routes), which the caller then owns.
struct WorldJoinResult {
  world_lifecycle::AgentConnection connection;
  // The URL the agent reaches the world by: `url` itself, or the proxy's.
  std::string base_url;
  std::optional<proxy::WorldCapabilityProxy> capability_proxy;
};
WorldJoinResult connect_agent_to_world(const Agent& agent, const std::string& url, std::uint16_t port,
                                       const std::string& base_path,
                                       const std::optional<std::filesystem::path>& run_file,
                                       std::vector<proxy::WorldCapabilityRoute> routes);

// Makes the agent part of the run: its directory, when not set, becomes agents/{name} beside the
// run file ("run file has no parent directory" for the empty path and the root).
void attach_run(Agent& agent, const std::filesystem::path& run_file);

// Has the provider copy the agent's transcripts into its directory, on the host or through agent
// control; whether anything changed. Throws util::Error.
bool refresh_transcripts(const Agent& agent);

}  // namespace zorvane::scripting
