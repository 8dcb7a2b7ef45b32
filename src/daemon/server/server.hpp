#pragma once

// The daemon role: start-up, the main loop and the stop sequence.

#include "async/asio.hpp"
#include "daemon/catalog/runtime_catalog.hpp"
#include "daemon/server/state.hpp"
#include "daemon/terminal/event.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace zorvane::daemon::server {

// The catalogue and live terminals the daemon starts from, before ended terminals are dropped.
struct InitialRuntimes {
  catalog::RuntimeCatalog catalog;
  TerminalMap terminals;
};

// Where a start differs between a plain start and a takeover from a predecessor daemon.
class StartupSource {
 public:
  virtual ~StartupSource() = default;
  // Before the public socket is bound: the catalogue and terminals to start from. Terminals get
  // `events` as their event sender. For a takeover, returns once the predecessor has released the
  // public socket. Throws util::Error with the text that ends the start-up.
  virtual async::Task<InitialRuntimes> load(const daemon_api::paths::DaemonPaths& paths,
                                            terminal::TerminalEventSender events) = 0;
  // Once the shared state exists and the socket is bound, before the control link starts: brings
  // the terminals to life. Throws util::Error with the text that ends the start-up.
  virtual async::Task<void> activate(SharedState state) = 0;
};

// A plain start: catalog.json as it was saved, and its terminals restarted as fresh shells.
std::unique_ptr<StartupSource> plain_startup();

// Runs the daemon until a stop request, on the calling coroutine's executor (which should be a
// multi-threaded io_context's); `blocking` runs blocking work. Returns after the stop sequence.
// Throws util::Error with the text that ended start-up or the daemon.
async::Task<void> run_server(daemon_api::paths::DaemonPaths paths, boost::asio::any_io_executor blocking,
                             std::unique_ptr<StartupSource> source);

// A plain start.
async::Task<void> run_server(daemon_api::paths::DaemonPaths paths, boost::asio::any_io_executor blocking);

}  // namespace zorvane::daemon::server
