#pragma once

#include "async/asio.hpp"
#include "daemon/server/state.hpp"

namespace zorvane::daemon::server {

// Rows and columns of a terminal restarted after a daemon restart, until a client attaches.
inline constexpr std::uint16_t kRestoredRows = 24;
inline constexpr std::uint16_t kRestoredCols = 80;

// After a plain start: every terminal the catalogue lists as starting or running gets a fresh
// shell under its old runtime id in its old directory (failed when that cannot start), and every
// running agent runtime whose worker socket is gone is marked failed. Then saves catalog.json.
// Throws util::Error with the write error's text.
async::Task<void> restore_runtimes(SharedState state);

}  // namespace zorvane::daemon::server
