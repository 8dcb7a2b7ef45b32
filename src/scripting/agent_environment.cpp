/*
 * Joins a script's Agent to an HTTP environment and handles its run file and transcripts.
 * connect_http_environment chooses one of two routes: when agent control is configured it asks the
 * agent control proxy through daemon_request, otherwise it connects on the host through
 * connect_agent_to_world. It then stores the environment variables and connection id in the
 * agent's shared cells for later starts. Whatever the join holds lives in an
 * EnvironmentConnection, whose release empties each part before freeing it. refresh_transcripts
 * chooses between the same two routes.
 */
#include "scripting/agent_environment.hpp"

#include "agent/names.hpp"
#include "agent/prepare_runtime.hpp"
#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/answers.hpp"
#include "daemon_api/protocol/agent_environment.hpp"
#include "scripting/daemon_route.hpp"
#include "util/error.hpp"
#include "util/path.hpp"
#include "world_lifecycle/terminal_world.hpp"

namespace zorvane::scripting {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

namespace {

// A sandboxed agent's connection owns its capability proxy.
EnvironmentJoin join_directly(const Agent& agent, const EnvironmentRequest& call,
                              const std::optional<fs::path>& run_file) {
  std::vector<proxy::WorldCapabilityRoute> routes;
  // The request's pairs become the proxy's extra (method, path) routes.
  for (const auto& [method, path] : call.additional_routes) routes.push_back({method, path});
  WorldJoinResult joined =
      connect_agent_to_world(agent, call.internal_base_url, call.port, call.base_path, run_file, std::move(routes));
  EnvironmentAccess access{
      joined.connection.world_session, joined.connection.world_agent_id, joined.base_url, call.internal_base_url, {}};
  // An agent without a capability proxy of its own gets no environment variables from the join and
  // an empty connection, so nothing is released later.
  if (!joined.capability_proxy) return EnvironmentJoin{std::move(access), {}};
  access.env.assign(joined.connection.env.begin(), joined.connection.env.end());
  // The connection takes the proxy and records its port, so a later release stops both the proxy
  // and that port's relays.
  return EnvironmentJoin{std::move(access), EnvironmentConnection(std::move(*joined.capability_proxy))};
}

EnvironmentJoin join_through_agent_control(const Agent& agent, const EnvironmentRequest& call,
                                           const std::optional<fs::path>& run_file) {
  protocol::ConnectAgentEnvironmentRequest request;
  // Paths go into the request as absolute paths, resolved against this process's current
  // directory.
  request.agent_dir = util::absolute_from_current_dir(agent.dir);
  request.agent_name = agent.name;
  request.run_name = agent.effective_run_name();
  request.provider = agent.provider;
  request.model = agent.model;
  request.internal_base_url = call.internal_base_url;
  request.port = call.port;
  request.internal_socket = call.internal_socket;
  request.base_path = call.base_path;
  request.additional_routes = call.additional_routes;
  if (run_file) request.run_file = util::absolute_from_current_dir(*run_file);
  request.claude_native_sandbox = agent.claude_native_sandbox;
  auto answer = daemon_api::client::expect_answer_kind<protocol::AgentEnvironmentResponse>(
      daemon_request(std::move(request)), "agent control proxy returned an invalid environment response");
  std::optional<std::uint16_t> port;
  // A proxy port of 0 in the answer means none, so the connection has no relays to kill.
  if (answer.proxy_port != 0) port = answer.proxy_port;
  return EnvironmentJoin{EnvironmentAccess{answer.session, answer.agent_id, answer.base_url, call.internal_base_url,
                                           std::move(answer.env)},
                         EnvironmentConnection(std::move(answer.connection_id), port)};
}

}  // namespace

void release_environment_connection(EnvironmentConnection& connection) noexcept {
  try {
    // Each part is taken out with exchange before it is released. A second release, such as the
    // destructor after an explicit one, then finds nothing and does nothing.
    if (std::optional<std::string> id = std::exchange(connection.connection_id, std::nullopt)) {
      try {
        daemon_request(protocol::ReleaseAgentEnvironmentRequest{std::move(*id)});
      } catch (const util::Error&) {
        // A connection the proxy no longer knows, or a proxy gone: nothing is left to release.
      }
    }
    if (std::optional<proxy::WorldCapabilityProxy> own = std::exchange(connection.capability_proxy, std::nullopt)) {
      own->stop();
    }
    if (const std::optional<std::uint16_t> port = std::exchange(connection.proxy_port, std::nullopt)) {
      world_lifecycle::kill_port_relays({*port});
    }
  } catch (const std::exception&) {
    // Releasing never fails: what could not be released is gone with its process.
  }
}

EnvironmentJoin connect_http_environment(const Agent& agent, const EnvironmentRequest& request) {
  // The run file is read once and handed to whichever route is taken.
  const std::optional<fs::path> run_file = agent.cells->run_file.get();
  EnvironmentJoin joined = daemon_api::client::agent_control_configured()
                               ? join_through_agent_control(agent, request, run_file)
                               : join_directly(agent, request, run_file);
  // These are stored only after the join succeeds, so a failed join leaves the cells as they were.
  agent.cells->world_environment.set(joined.access.env);
  agent.cells->environment_connection_id.set(joined.connection.connection_id);
  return joined;
}

WorldJoinResult connect_agent_to_world(const Agent& agent, const std::string& url, std::uint16_t port,
                                       const std::string& base_path, const std::optional<fs::path>& run_file,
                                       std::vector<proxy::WorldCapabilityRoute> routes) {
  // The agent's dir must be set before any join, since it becomes the connection's session
  // directory.
  require_agent_dir(agent.dir);
  world_lifecycle::AgentConnectOptions options;
  options.port = port;
  options.base_path = base_path;
  options.agent_name = agent.name;
  options.run_name = agent.effective_run_name();
  options.backend = agent.provider;
  options.model = agent.model;
  options.agent_session_dir = agent.dir;
  options.base_url = url;
  options.internal_base_url = url;
  options.run_file = run_file;
  // An unsandboxed agent connects straight to `url` and reaches the world by it, with no proxy.
  if (!agent.sandbox) return WorldJoinResult{world_lifecycle::connect_agent(options), url, std::nullopt};
  world_lifecycle::ProxiedAgentConnection joined = world_lifecycle::connect_agent_through_proxy(
      std::move(options), url, agent.claude_native_sandbox, std::move(routes));
  return WorldJoinResult{std::move(joined.connection), std::move(joined.base_url), std::move(joined.capability_proxy)};
}

void attach_run(Agent& agent, const fs::path& run_file) {
  if (agent.dir.empty()) {
    // The empty path and the root have no parent; a bare file name has the empty one.
    if (run_file.empty() || run_file == run_file.root_path()) throw util::Error("run file has no parent directory");
    agent.dir = run_file.parent_path() / "agents" / agent::sanitize_agent_name(agent.effective_run_name());
  }
  agent.cells->run_file.set(run_file);
}

bool refresh_transcripts(const Agent& agent) {
  require_agent_dir(agent.dir);
  // Without agent control, the provider copies the transcripts here. Otherwise the request, with
  // absolute paths, is sent through daemon_request.
  if (!daemon_api::client::agent_control_configured()) {
    const std::optional<std::string> binary =
        agent.binary ? std::optional<std::string>(agent.binary->string()) : std::nullopt;
    return agent::refresh_agent_transcripts(agent.provider, binary, agent.dir, agent.sandbox, agent.bare);
  }
  protocol::RefreshAgentTranscriptsRequest request;
  request.agent_dir = util::absolute_from_current_dir(agent.dir);
  request.provider = agent.provider;
  if (agent.binary) request.binary = util::absolute_from_current_dir(*agent.binary);
  request.bare = agent.bare;
  return daemon_api::client::expect_answer_kind<protocol::RefreshAgentTranscriptsResponse>(
             daemon_request(std::move(request)), "agent control proxy returned an invalid transcript refresh response")
      .changed;
}

}  // namespace zorvane::scripting
