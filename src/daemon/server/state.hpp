#pragma once

// The daemon's shared state: created once at start-up and shared by every connection task, the
// main loop and the background tasks. No member is ever replaced; only the values behind the
// locks change. Which lock may be held with which: see runtime_table.hpp.

#include "async/active_count.hpp"
#include "async/notify.hpp"
#include "async/rw_lock.hpp"
#include "async/watch.hpp"
#include "daemon/run_service/run_service.hpp"
#include "daemon/server/runtime_table.hpp"
#include "daemon/terminal/event.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/control.hpp"
#include "daemon_api/socket/owned_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zorvane::daemon::server {

using Stream = boost::asio::local::stream_protocol::socket;

struct DaemonState {
  DaemonState(daemon_api::paths::DaemonPaths paths, std::string daemon_id,
              std::shared_ptr<run_service::RunService> runs, terminal::TerminalEventSender events,
              boost::asio::any_io_executor blocking, RuntimeTable::Contents runtimes = {})
      : paths(std::move(paths)),
        daemon_id(std::move(daemon_id)),
        run_service(std::move(runs)),
        terminal_events(std::move(events)),
        blocking(std::move(blocking)),
        runtimes(this->paths, this->blocking, terminal_events, std::move(runtimes)) {}

  const daemon_api::paths::DaemonPaths paths;
  const std::string daemon_id;
  const std::shared_ptr<run_service::RunService> run_service;
  // Given to every terminal the daemon creates; the main loop is the one receiver.
  const terminal::TerminalEventSender terminal_events;
  // Where blocking work runs (process start and stop, file and descriptor work).
  const boost::asio::any_io_executor blocking;

  // Terminals and agent sessions, and their files catalog.json and agents.json.
  RuntimeTable runtimes;
  async::Watch<std::uint64_t> socket_generation{0};
  // Moves on when the housekeeping tick has something new to watch (an agent session or an
  // active run registered, a terminal event applied): a tick that had nothing to watch waits for it.
  async::Watch<std::uint64_t> housekeeping_work{0};
  async::RwLock<std::shared_ptr<daemon_api::socket::OwnedSocket>> public_socket;
  async::Semaphore replacement{1};
  async::Notify shutdown;
  async::RwLock<daemon_api::protocol::ControlStatus> control_status;
  std::atomic<bool> handed_off{false};
  // The terminal streams being served: a daemon that stops lets them send the terminals' ends.
  const std::shared_ptr<async::ActiveCount> terminal_streams = std::make_shared<async::ActiveCount>();
};

using SharedState = std::shared_ptr<DaemonState>;

}  // namespace zorvane::daemon::server
