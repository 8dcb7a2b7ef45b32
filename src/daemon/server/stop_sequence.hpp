#pragma once

#include "async/asio.hpp"
#include "daemon/server/state.hpp"

namespace zorvane::daemon::server {

// After the shutdown notification: stops the terminals the daemon still owns, saves catalog.json
// and runs.json, removes daemon.json and the socket file it bound (after a committed replacement
// the terminals, daemon.json and the new daemon's socket are left alone). Every step is tried;
// throws util::Error with the first failure: "failed to save runtime catalog: {}" or "failed to
// save run catalog: {}".
async::Task<void> run_stop_sequence(SharedState state);

}  // namespace zorvane::daemon::server
