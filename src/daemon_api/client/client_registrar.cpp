#include "daemon_api/client/client_registrar.hpp"

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/launcher.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

namespace zorvane::daemon_api::client {

namespace {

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

}  // namespace

std::unique_ptr<DaemonRunConnection> DaemonClientRegistrar::connect_or_start() {
  return std::make_unique<ClientConnection>(client::connect_or_start(paths::DaemonPaths::discover()));
}

std::unique_ptr<DaemonRunConnection> DaemonClientRegistrar::connect() {
  return std::make_unique<ClientConnection>(DaemonClient::connect(paths::DaemonPaths::discover()));
}

}  // namespace zorvane::daemon_api::client
