/*
 * Checks a sandboxed agent's request to expose an HTTP environment and works out where the host
 * reaches it. The URL, the agent directory and the optional run file are checked with the
 * sandbox_paths helpers. By default the upstream is the request's own URL and port. Only a Unix
 * socket under /workspace replaces them, with a relay on a host loopback port.
 */
#include "agent_control_resources/environment.hpp"

#include "agent_control_resources/sandbox_paths.hpp"
#include "util/error.hpp"

namespace zorvane::agent_control_resources {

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
  if (!is_local_url_of(request.internal_base_url, request.port)) {
    throw util::Error("nested environment URL must be local and match its port; got " + request.internal_base_url);
  }
  NestedEnvironmentEndpoint endpoint;
  endpoint.agent_dir = map_sandbox_path(request.agent_dir, config);
  ensure_nested_agent_dir(endpoint.agent_dir, config);
  if (request.run_file) endpoint.run_file = resolve_nested_run_file(*request.run_file, config);
  // Without a socket, the endpoint is the request's URL and port as given.
  endpoint.upstream = request.internal_base_url;
  endpoint.join_port = request.port;
  if (!request.internal_socket) return endpoint;

  const std::string outside = "nested environment socket must live under /workspace";
  // The socket must map through /workspace, and its canonical parent must lie inside the canonical
  // workspace; the file name itself is not resolved.
  if (!starts_with_components(*request.internal_socket, "/workspace")) throw util::Error(outside);
  const fs::path socket = map_sandbox_path(*request.internal_socket, config);
  const fs::path workspace = canonical_or_throw(config.controlled_workspace, "failed to resolve controlled workspace");
  if (!socket.has_parent_path()) throw util::Error("nested environment socket has no parent directory");
  const fs::path directory =
      canonical_or_throw(socket.parent_path(), "failed to resolve nested environment socket directory");
  if (!starts_with_components(directory, workspace)) throw util::Error(outside);
  // The relay starts on the mapped socket path, and its port replaces the request's as both
  // upstream and join port.
  endpoint.relay.emplace(unix_http_relay::UnixHttpRelay::start(socket));
  endpoint.upstream = "http://127.0.0.1:" + std::to_string(endpoint.relay->port());
  endpoint.join_port = endpoint.relay->port();
  return endpoint;
}

}  // namespace zorvane::agent_control_resources
