/*
 * Adapts the daemon's shared state to the control link's ControlHost interface. Each accessor
 * returns a field of that state, and snapshot and execute forward to control_snapshot and
 * execute_control with the same state.
 */
#include "daemon/server/control_host.hpp"

#include "daemon/server/control_actions.hpp"
#include "daemon/server/control_snapshot.hpp"

namespace zorvane::daemon::server {

namespace {

// Holds the one SharedState given to control_host, so every call from the link reads and acts on
// that state.
class DaemonControlHost final : public control::ControlHost {
 public:
  explicit DaemonControlHost(SharedState state) : state_(std::move(state)) {}

  const daemon_api::paths::DaemonPaths& paths() const override { return state_->paths; }
  std::string daemon_id() const override { return state_->daemon_id; }
  async::RwLock<daemon_api::protocol::ControlStatus>& status() override { return state_->control_status; }
  async::asio::any_io_executor blocking() const override { return state_->blocking; }

  async::Task<control_plane::DaemonSnapshot> snapshot(std::string connection_id) override {
    co_return co_await control_snapshot(state_, std::move(connection_id));
  }

  async::Task<control::ActionOutcome> execute(control_plane::ControlAction action) override {
    co_return co_await execute_control(state_, std::move(action));
  }

 private:
  SharedState state_;
};

}  // namespace

// Each call builds a new host around the given state, returned through the ControlHost base.
std::shared_ptr<control::ControlHost> control_host(SharedState state) {
  return std::make_shared<DaemonControlHost>(std::move(state));
}

}  // namespace zorvane::daemon::server
