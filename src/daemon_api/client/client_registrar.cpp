/*
 * Adapts daemon clients to the run registrar interface. route_registrar picks the agent control
 * registrar when the socket variable is set, else the daemon registrar. Each connect wraps a fresh
 * DaemonClient in a connection that turns list, register and unregister calls into the matching
 * requests.
 */
#include "daemon_api/client/client_registrar.hpp"

#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "util/error.hpp"
#include "util/path.hpp"

namespace zorvane::daemon_api::client {

namespace {

// Sends the run requests as given over the daemon's socket.
class ClientConnection : public DaemonRunConnection {
 public:
  explicit ClientConnection(DaemonClient client) : client_(std::move(client)) {}

  protocol::ListRunsResponse list_runs() override { return client_.request(daemon_api::protocol::method::ListRuns{}); }
  protocol::RunResponse register_run(protocol::RegisterRunRequest request) override {
    return client_.request(std::move(request));
  }
  protocol::UnregisterRunResponse unregister_run(protocol::UnregisterRunRequest request) override {
    return client_.request(std::move(request));
  }

 private:
  DaemonClient client_;
};

// Inside a sandbox only register and unregister by run file reach the proxy; listing throws
// without contacting it.
class AgentControlConnection : public DaemonRunConnection {
 public:
  explicit AgentControlConnection(DaemonClient client) : client_(std::move(client)) {}

  protocol::ListRunsResponse list_runs() override { throw util::Error("the agent control socket lists no runs"); }
  protocol::RunResponse register_run(protocol::RegisterRunRequest request) override {
    // The proxy maps the sandbox's absolute paths to the host's.
    return client_.request(protocol::RegisterAgentRunRequest{util::absolute_from_current_dir(request.run_file)});
  }
  protocol::UnregisterRunResponse unregister_run(protocol::UnregisterRunRequest request) override {
    // A request without a run file is refused before anything is sent.
    if (!request.run_file) throw util::Error("the agent control socket removes a run only by its run file");
    return client_.request(protocol::UnregisterAgentRunRequest{util::absolute_from_current_dir(*request.run_file)});
  }

 private:
  DaemonClient client_;
};

}  // namespace

// No daemon is started from inside a sandbox: the agent control socket is there or the call fails.
std::unique_ptr<DaemonRunConnection> AgentControlRegistrar::connect_or_start() { return connect(); }

std::unique_ptr<DaemonRunConnection> AgentControlRegistrar::connect() {
  // DaemonClient::connect itself routes to the agent control socket when it is configured, so the
  // discovered paths matter only on the daemon route.
  return std::make_unique<AgentControlConnection>(DaemonClient::connect(paths::DaemonPaths::discover()));
}

std::unique_ptr<RunRegistrar> route_registrar() {
  if (agent_control_configured()) return std::make_unique<AgentControlRegistrar>();
  return std::make_unique<DaemonClientRegistrar>();
}

std::unique_ptr<DaemonRunConnection> DaemonClientRegistrar::connect_or_start() {
  return std::make_unique<ClientConnection>(client::connect_or_start(paths::DaemonPaths::discover()));
}

std::unique_ptr<DaemonRunConnection> DaemonClientRegistrar::connect() {
  return std::make_unique<ClientConnection>(DaemonClient::connect(paths::DaemonPaths::discover()));
}

}  // namespace zorvane::daemon_api::client
