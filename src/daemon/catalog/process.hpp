#pragma once

// Checking and stopping a registered run whose target is a process.

#include "daemon_api/protocol/run.hpp"

#include <chrono>

namespace zorvane::daemon::catalog {

// Whether the process may be signalled: a pid from 1 to 2147483647, start time 0, and signal 0
// reaching it.
bool process_is_alive(const daemon_api::protocol::ProcessTarget& identity);

// SIGTERM to the process (not its group), then polls every 50 ms until it is gone or the grace
// period has passed, then SIGKILL. False, with nothing sent, when it was not alive. Blocks for up
// to the grace period: call on the blocking pool.
bool stop_process(const daemon_api::protocol::ProcessTarget& identity, std::chrono::milliseconds grace);

}  // namespace zorvane::daemon::catalog
