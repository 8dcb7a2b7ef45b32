#pragma once

#include "daemon/paths/daemon_paths.hpp"

namespace zorvane::cli {

// `daemon serve`: this process becomes the daemon for the paths until it is stopped. Builds the
// asynchronous runtime (event-loop threads and a pool for blocking work) and runs the server.
// Ends the process: status 0 after a stop, "Error: {}" and status 1 when the runtime cannot be
// built ("failed to start daemon runtime: {}") or the daemon fails.
[[noreturn]] void run_daemon_serve(daemon::paths::DaemonPaths paths);

}  // namespace zorvane::cli
