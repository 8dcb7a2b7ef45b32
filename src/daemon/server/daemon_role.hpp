#pragma once

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace zorvane::daemon::server {

// The body of a daemon role, given the pool for blocking work.
using DaemonRole = std::function<async::Task<void>(boost::asio::any_io_executor blocking)>;

// Builds the daemon's asynchronous runtime (event-loop threads and a pool for blocking work),
// runs the role on it and ends the process: status 0 when the role returns, "Error: {}" and
// status 1 when it throws or the runtime cannot be built ("failed to start daemon runtime: {}").
[[noreturn]] void run_daemon_role(DaemonRole role);

}  // namespace zorvane::daemon::server
