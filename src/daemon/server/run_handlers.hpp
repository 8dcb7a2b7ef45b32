#pragma once

// What the run catalogue, run-root and run registration handlers share, and what the tick and
// the control link call: whether a registered run's target is still there.

#include "async/asio.hpp"
#include "daemon/server/state.hpp"
#include "daemon_api/protocol/run.hpp"

namespace zorvane::daemon::server {

// Whether a registered run's target is still there: a live process, an existing multiplexer
// window or pane (checked on the blocking executor; any failure counts as gone), or a runtime
// the daemon still owns (a launch in progress, an agent session, or a catalogue entry). Never
// throws.
async::Task<bool> run_target_exists(SharedState state, daemon_api::protocol::RunTarget target);

}  // namespace zorvane::daemon::server
