#pragma once

#include "async/asio.hpp"
#include "daemon/server/state.hpp"
#include "daemon/terminal/event.hpp"

namespace zorvane::daemon::server {

// Applies what a terminal's threads reported: a new window title is stored (catalog.json saved
// only when it changed); an ended terminal leaves the terminals map and the catalogue. Throws
// util::Error with the write error's text; the in-memory change stays.
async::Task<void> apply_terminal_event(SharedState state, terminal::TerminalEvent event);

}  // namespace zorvane::daemon::server
