/*
 * Adapts the daemon client to the DaemonRunConnection interface used by run code. Each registrar
 * call discovers the daemon paths afresh. connect_or_start delegates to the client library's
 * connect_or_start, and connect to DaemonClient::connect alone.
 */
#include "run/daemon_registrar.hpp"

#include "daemon/client/daemon_client.hpp"
#include "daemon/client/launcher.hpp"
#include "daemon/paths/daemon_paths.hpp"

namespace zorvane::run {

namespace {

// Holds the client by value, so the connection lives exactly as long as the returned unique_ptr.
class ClientConnection : public DaemonRunConnection {
 public:
  explicit ClientConnection(daemon::client::DaemonClient client) : client_(std::move(client)) {}

  daemon::protocol::ListRunsResponse list_runs() override { return client_.list_runs(); }
  // Requests are taken by value and moved on to the client, so callers can pass temporaries
  // without copying.
  daemon::protocol::RunResponse register_run(daemon::protocol::RegisterRunRequest request) override {
    return client_.register_run(std::move(request));
  }
  daemon::protocol::UnregisterRunResponse unregister_run(daemon::protocol::UnregisterRunRequest request) override {
    return client_.unregister_run(std::move(request));
  }

 private:
  daemon::client::DaemonClient client_;
};

}  // namespace

std::unique_ptr<DaemonRunConnection> DaemonClientRegistrar::connect_or_start() {
  const auto paths = daemon::paths::DaemonPaths::discover();
  return std::make_unique<ClientConnection>(daemon::client::connect_or_start(paths));
}

std::unique_ptr<DaemonRunConnection> DaemonClientRegistrar::connect() {
  const auto paths = daemon::paths::DaemonPaths::discover();
  return std::make_unique<ClientConnection>(daemon::client::DaemonClient::connect(paths));
}

}  // namespace zorvane::run
