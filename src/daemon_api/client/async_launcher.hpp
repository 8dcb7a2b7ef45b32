#pragma once

// Connect, else start the daemon: the one way for code on an executor, as connect_or_start
// (launcher.hpp) is for blocking code.

#include "async/asio.hpp"
#include "daemon_api/client/async_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace zorvane::daemon_api::client {

// A handshaken connection: the running daemon's, or, when none answers, one made after
// ensure_with_executable (on `blocking`) started one from find_zorvane_executable. The first
// connect's failure is dropped: the launcher's text tells more. Throws util::Error with the
// client's or the launcher's text. Inside a sandbox (agent_control_configured) nothing is started.
async::Task<AsyncDaemonClient> connect_or_start_async(paths::DaemonPaths paths, boost::asio::any_io_executor blocking);

}  // namespace zorvane::daemon_api::client
