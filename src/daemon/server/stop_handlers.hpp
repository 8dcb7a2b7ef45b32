#pragma once

// Stopping runtimes and runs: by a client's stop request, and by the hosted control link.

#include "async/asio.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/state.hpp"
#include "daemon/terminal/runtime.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zorvane::daemon::server {

// How long session workers, run processes and multiplexer targets get to end by themselves.
inline constexpr std::chrono::seconds kStopGrace{5};

// Ends the terminal's process group on the blocking pool and waits for it; a group that
// survives is left to the terminal's own end report.
async::Task<void> stop_terminal(SharedState state, std::shared_ptr<terminal::TerminalRuntime> terminal);

// Takes the terminal or agent session with that runtime id out of the runtime table, then stops
// it. True when something by that id was known (catalog.json, and agents.json for an agent
// session, then saved), false when nothing was. Throws util::Error with a failed save's text.
async::Task<bool> stop_runtime(SharedState state, std::string runtime_id);

// Stops whatever the run (by active run id, else the first run with that id) lives in and
// unregisters it. False when no run matched. Throws util::Error; the run then stays registered.
async::Task<bool> stop_run(SharedState state, std::string run_id);

}  // namespace zorvane::daemon::server
