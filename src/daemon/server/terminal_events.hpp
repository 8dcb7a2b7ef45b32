#pragma once

#include "async/asio.hpp"
#include "daemon/server/state.hpp"
#include "daemon/terminal/event.hpp"

namespace zorvane::daemon::server {

// Applies what a terminal's threads reported: a new window title is stored (catalog.json saved
// only when it changed); an ended terminal leaves the runtime table. The saves are started, not
// awaited: their failure shows in RuntimeTable::save_failure().
async::Task<void> apply_terminal_event(SharedState state, terminal::TerminalEvent event);

}  // namespace zorvane::daemon::server
