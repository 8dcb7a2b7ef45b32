#pragma once

#include "async/asio.hpp"
#include "daemon/server/state.hpp"

#include <chrono>

namespace zorvane::daemon::server {

// Period of the housekeeping tick; the first comes at once. A daemon with nothing for it to
// watch (no agent session, no active run, no failed save) stops ticking until something is added.
inline constexpr std::chrono::milliseconds kTickPeriod{500};

// Accepts connections (one task each, on the calling executor), applies terminal events and runs
// the housekeeping tick until the shutdown notification; then runs the stop sequence. A failed
// state-file save in a tick or a terminal event is reported on standard error and tried again at
// the next tick. Throws util::Error when accepting fails for good ("daemon accept failed: {}";
// no stop sequence) or the stop sequence fails.
async::Task<void> run_main_loop(SharedState state);

}  // namespace zorvane::daemon::server
