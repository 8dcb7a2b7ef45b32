// The Agent's internal methods for the package that wraps the module: joining an HTTP
// environment, attaching to a run, refreshing transcripts. Each works directly on the host, or
// through the agent control socket when this process itself runs inside an agent's sandbox.

#include "daemon_api/protocol/agent_environment.hpp"

#include "agent.hpp"
#include "agent/names.hpp"
#include "agent/prepare_runtime.hpp"
#include "daemon_api/client/answers.hpp"
#include "http_environment.hpp"
#include "scripting/daemon_route.hpp"
#include "util/error.hpp"
#include "world.hpp"
#include "world_lifecycle/lifecycle.hpp"
#include "world_lifecycle/terminal_world.hpp"

namespace zorvane::python {

using scripting::daemon_request;
using scripting::resolve_absolute_path;
using scripting::through_agent_control;

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using binding::Pairs;

namespace {

// What joining an environment gave, before it becomes Python objects.
struct EnvironmentJoin {
  std::string session;
  std::string agent_id;
  std::string base_url;
  Pairs env;
  HttpEnvironmentConnection connection;
};

// The call's arguments, converted while the interpreter lock is held.
struct EnvironmentRequest {
  std::string internal_base_url;
  std::uint16_t port = 0;
  std::optional<fs::path> internal_socket;
  std::string base_path;
  Pairs additional_routes;
  std::optional<fs::path> run_file;
};

// A sandboxed agent's connection owns its capability proxy.
EnvironmentJoin join_directly(const Agent& agent, const EnvironmentRequest& call) {
  std::vector<proxy::WorldCapabilityRoute> routes;
  for (const auto& [method, path] : call.additional_routes) routes.push_back({method, path});
  WorldJoinResult joined = connect_agent_to_world(agent, call.internal_base_url, call.port, call.base_path,
                                                  call.run_file, std::move(routes));
  if (!joined.capability_proxy) {
    return EnvironmentJoin{joined.connection.world_session, joined.connection.world_agent_id, joined.base_url, {}, {}};
  }
  return EnvironmentJoin{joined.connection.world_session, joined.connection.world_agent_id, joined.base_url,
                         Pairs(joined.connection.env.begin(), joined.connection.env.end()),
                         HttpEnvironmentConnection(std::move(*joined.capability_proxy))};
}

EnvironmentJoin join_through_agent_control(const Agent& agent, const EnvironmentRequest& call) {
  protocol::ConnectAgentEnvironmentRequest request;
  request.agent_dir = resolve_absolute_path(agent.dir);
  request.agent_name = agent.name;
  request.run_name = agent.effective_run_name();
  request.provider = agent.provider;
  request.model = agent.model;
  request.internal_base_url = call.internal_base_url;
  request.port = call.port;
  request.internal_socket = call.internal_socket;
  request.base_path = call.base_path;
  request.additional_routes = call.additional_routes;
  if (call.run_file) request.run_file = resolve_absolute_path(*call.run_file);
  request.claude_native_sandbox = agent.claude_native_sandbox;
  auto answer = daemon_api::client::expect_answer_kind<protocol::AgentEnvironmentResponse>(
      daemon_request(std::move(request)), "agent control proxy returned an invalid environment response");
  std::optional<std::uint16_t> port;
  if (answer.proxy_port != 0) port = answer.proxy_port;
  return EnvironmentJoin{answer.session, answer.agent_id, answer.base_url, std::move(answer.env),
                         HttpEnvironmentConnection(std::move(answer.connection_id), port)};
}

}  // namespace

WorldJoinResult connect_agent_to_world(const Agent& agent, const std::string& url, std::uint16_t port,
                                       const std::string& base_path, const std::optional<fs::path>& run_file,
                                       std::vector<proxy::WorldCapabilityRoute> routes) {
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
  if (!agent.sandbox) return WorldJoinResult{world_lifecycle::connect_agent(options), url, std::nullopt};
  world_lifecycle::ProxiedAgentConnection joined = world_lifecycle::connect_agent_through_proxy(
      std::move(options), url, agent.claude_native_sandbox, std::move(routes));
  return WorldJoinResult{std::move(joined.connection), std::move(joined.base_url), std::move(joined.capability_proxy)};
}

PyObject* agent_connect_http_environment(Agent& agent, const binding::Args& args) {
  EnvironmentRequest call{args.text(0),      args.u16(1),       args.optional_path(2),
                          args.text(3, "/"), args.pair_list(4), agent.cells->run_file.get()};
  std::optional<EnvironmentJoin> joined;
  {
    binding::ReleasedLock released;
    if (through_agent_control()) {
      joined.emplace(join_through_agent_control(agent, call));
    } else {
      joined.emplace(join_directly(agent, call));
    }
  }
  agent.cells->world_environment.set(joined->env);
  agent.cells->environment_connection_id.set(joined->connection.connection_id);

  binding::Ref config = binding::Ref::steal(PyDict_New());
  const auto set = [&](const char* key, PyObject* value) {
    binding::Ref owned = binding::Ref::steal(value);
    binding::check_status(PyDict_SetItemString(config.get(), key, owned.get()));
  };
  set("headers", binding::to_python(Pairs{{"X-Session", joined->session}}));
  set("session", binding::to_python(joined->session));
  set("agent_id", binding::to_python(joined->agent_id));
  set("base_url", binding::to_python(joined->base_url));
  set("internal_base_url", binding::to_python(call.internal_base_url));
  set("env", binding::to_python(joined->env));
  binding::Ref connection =
      binding::Ref::steal(binding::wrap<HttpEnvironmentConnectionClass>(std::move(joined->connection)));
  return binding::check(PyTuple_Pack(2, connection.get(), config.get()));
}

PyObject* agent_attach_run(Agent& agent, const binding::Args& args) {
  const fs::path run_file = args.path(0);
  if (agent.dir.empty()) {
    // The empty path and the root have no parent; a bare file name has the empty one.
    if (run_file.empty() || run_file == run_file.root_path()) throw util::Error("run file has no parent directory");
    agent.dir = run_file.parent_path() / "agents" / agent::sanitize_agent_name(agent.effective_run_name());
  }
  agent.cells->run_file.set(run_file);
  return binding::none();
}

PyObject* agent_refresh_transcripts(Agent& agent, const binding::Args&) {
  require_agent_dir(agent.dir);
  if (!through_agent_control()) {
    const std::optional<std::string> binary =
        agent.binary ? std::optional<std::string>(agent.binary->string()) : std::nullopt;
    return binding::to_python(
        agent::refresh_agent_transcripts(agent.provider, binary, agent.dir, agent.sandbox, agent.bare));
  }
  protocol::RefreshAgentTranscriptsRequest request;
  request.agent_dir = resolve_absolute_path(agent.dir);
  request.provider = agent.provider;
  if (agent.binary) request.binary = resolve_absolute_path(*agent.binary);
  request.bare = agent.bare;
  const auto answer = daemon_api::client::expect_answer_kind<protocol::RefreshAgentTranscriptsResponse>(
      daemon_request(std::move(request)), "agent control proxy returned an invalid transcript refresh response");
  return binding::to_python(answer.changed);
}

void release_environment_connection(HttpEnvironmentConnection& connection) noexcept {
  try {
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

PyObject* http_environment_stop(HttpEnvironmentConnection& connection, const binding::Args&) {
  {
    binding::ReleasedLock released;
    release_environment_connection(connection);
  }
  return binding::none();
}

}  // namespace zorvane::python
