/*
 * Validates a sandboxed agent's request to expose an HTTP environment to a nested agent, then
 * wires it up from the host. nested_environment_endpoint maps the request's sandbox paths to host
 * paths with the sandbox_paths helpers and confines the agent directory, run file and socket. It
 * then starts a TCP-to-Unix relay whose host loopback port becomes the upstream.
 * connect_nested_environment joins the nested agent through a world capability proxy aimed at that
 * upstream. It packs the client's answer together with the relay and proxy that must stay alive.
 * The endpoint must be built before the join, since the join's port and upstream come from the
 * relay.
 */
#include "agent_control/resources/environment.hpp"

#include "agent_control/resources/sandbox_paths.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "world_lifecycle/lifecycle.hpp"

namespace zorvane::agent_control::resources {

namespace fs = std::filesystem;

namespace {

bool is_local_url_of(const std::string& url, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url == host + suffix) return true;
  }
  return false;
}

}  // namespace

NestedEnvironmentEndpoint nested_environment_endpoint(
    const daemon_api::protocol::ConnectAgentEnvironmentRequest& request, const AgentControlConfig& config) {
  // The URL is checked before any path is mapped or directory created, so a mismatched request
  // touches nothing on disk.
  if (!is_local_url_of(request.internal_base_url, request.port)) {
    throw util::Error("nested environment URL must be local and match its port; got " + request.internal_base_url);
  }
  NestedEnvironmentEndpoint endpoint;
  // The agent directory is mapped from its sandbox root and then confined below children_dir;
  // ensure_nested_agent_dir creates children_dir as it checks, even if a later check here fails.
  endpoint.agent_dir = map_sandbox_path(request.agent_dir, config);
  ensure_nested_agent_dir(endpoint.agent_dir, config);
  // The run file is optional; when given it becomes a canonical run.json inside the controlled
  // workspace.
  if (request.run_file) endpoint.run_file = resolve_nested_run_file(*request.run_file, config);
  // The sandbox's loopback is its own network's: the host reaches an environment in it only by its
  // socket, and a host port named instead would be the host's own (the app's, for one).
  if (!request.internal_socket) throw util::Error(std::string(kNestedEnvironmentNeedsSocket));

  // The same text is thrown by the textual /workspace check and by the later real-directory check.
  const std::string outside = "nested environment socket must live under /workspace";
  // The textual check makes the socket map through the /workspace root, not through /agents,
  // /runtime or /home/agent.
  if (!starts_with_components(*request.internal_socket, "/workspace")) throw util::Error(outside);
  const fs::path socket = map_sandbox_path(*request.internal_socket, config);
  // The workspace and the socket's directory are both canonicalized, so links in either are
  // resolved before they are compared; the socket file itself is not resolved, only its parent.
  const fs::path workspace = canonical_or_throw(config.controlled_workspace, "failed to resolve controlled workspace");
  if (!socket.has_parent_path()) throw util::Error("nested environment socket has no parent directory");
  const fs::path directory =
      canonical_or_throw(socket.parent_path(), "failed to resolve nested environment socket directory");
  // For example, /workspace/env/sock maps to <workspace>/env/sock; if <workspace>/env is a link to
  // /tmp, its canonical directory /tmp fails here.
  if (!starts_with_components(directory, workspace)) throw util::Error(outside);
  // The relay opens the real folder again from the workspace, following no link, and pins the socket
  // there: the agent may swap folders or the socket after the check above.
  endpoint.relay.emplace(agent_control::relay::TcpToUnixRelay::start(workspace, directory / socket.filename()));
  // The relay's host loopback port becomes both the capability proxy's upstream and the join port,
  // replacing the port the request named.
  endpoint.upstream = "http://127.0.0.1:" + std::to_string(endpoint.relay->port());
  endpoint.join_port = endpoint.relay->port();
  return endpoint;
}

ConnectedEnvironment connect_nested_environment(const daemon_api::protocol::ConnectAgentEnvironmentRequest& request,
                                                const AgentControlConfig& config) {
  // Every check and the relay start happen here; if this throws, nothing has been joined yet.
  NestedEnvironmentEndpoint endpoint = nested_environment_endpoint(request, config);
  std::vector<zorvane::proxy::WorldCapabilityRoute> routes;
  // The request's extra routes are copied as method/path pairs into the capability proxy's route
  // list.
  for (const auto& [method, path] : request.additional_routes) routes.push_back({method, path});
  world_lifecycle::AgentConnectOptions join;
  // The join uses the relay's port and the mapped host directory and run file; base path, names,
  // provider and model pass through from the request unchanged.
  join.port = endpoint.join_port;
  join.base_path = request.base_path;
  join.agent_name = request.agent_name;
  join.run_name = request.run_name;
  join.backend = request.provider;
  join.model = request.model;
  join.agent_session_dir = endpoint.agent_dir;
  // internal_base_url stays the sandbox-side URL the agent sent, not the relay's upstream.
  join.internal_base_url = request.internal_base_url;
  join.run_file = endpoint.run_file;
  // endpoint.upstream is read here, before endpoint.relay is moved out below.
  world_lifecycle::ProxiedAgentConnection joined = world_lifecycle::connect_agent_through_proxy(
      std::move(join), endpoint.upstream, request.claude_native_sandbox, std::move(routes));

  ConnectedEnvironment connected;
  // A fresh UUID per call, so repeating the same request yields distinct connection ids.
  connected.answer.connection_id = util::new_uuid();
  connected.answer.session = std::move(joined.connection.world_session);
  connected.answer.agent_id = std::move(joined.connection.world_agent_id);
  connected.answer.base_url = std::move(joined.base_url);
  connected.answer.internal_base_url = request.internal_base_url;
  connected.answer.env.assign(joined.connection.env.begin(), joined.connection.env.end());
  connected.answer.proxy_port = joined.capability_proxy.port();
  connected.connection.agent_dir = endpoint.agent_dir;
  // Ownership of the relay and the proxy passes to the pending connection, whose lifetime now
  // decides how long the environment stays reachable.
  connected.connection.relay = std::move(endpoint.relay);
  connected.connection.capability_proxy.emplace(std::move(joined.capability_proxy));
  return connected;
}

}  // namespace zorvane::agent_control::resources
