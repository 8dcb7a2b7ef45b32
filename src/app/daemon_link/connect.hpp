#pragma once

// The web app's way to the daemon. No connection is shared: each handler opens one for its one
// request, each terminal socket one for its life, the catalogue watcher one it keeps while it
// works. Any of them starts the daemon when none answers.

#include "async/asio.hpp"
#include "daemon_api/client/async_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace zorvane::app::daemon_link {

namespace asio = boost::asio;

using daemon_api::client::AsyncDaemonClient;

// What a link to the daemon needs: where it is, the blocking pool for the launcher, and how long
// an answer may take ("timed out waiting for the daemon to answer" after that).
struct DaemonLink {
  daemon_api::paths::DaemonPaths paths;
  asio::any_io_executor blocking;
  std::chrono::steady_clock::duration answer_limit = daemon_api::client::kAnswerLimit;
};

// A handshaken connection: the running daemon's, or, when none answers, one made after the
// launcher (daemon_api::client::ensure, on the blocking pool) started it. Throws error::Error with the
// client's or the launcher's text, unchanged.
async::Task<AsyncDaemonClient> connect_daemon(DaemonLink link);

}  // namespace zorvane::app::daemon_link
