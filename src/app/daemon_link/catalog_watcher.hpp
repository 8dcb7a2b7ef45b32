#pragma once

// The one long-lived watcher of the daemon's runtime list: it asks for the list every `period`
// (counted from the end of a poll) over the connection it keeps, and publishes "runtime.changed"
// after the first list it gets and whenever a list differs from the last one, in order and in any
// field. A failure publishes nothing, drops the connection and forgets the last list, so the next
// list it gets is published even when nothing changed (the daemon may have restarted). Every
// answer is awaited for the link's answer limit at most; a silent daemon is then dropped too.

#include "app/bus/app_event.hpp"
#include "app/daemon_link/connect.hpp"

#include <chrono>

namespace zorvane::app::daemon_link {

inline constexpr std::chrono::seconds kCatalogPollPeriod{2};

// Starts the watcher on a strand of `loop` and returns at once; it lives as long as the loop.
void spawn_catalog_watcher(asio::any_io_executor loop, DaemonLink link, EventBus events,
                           std::chrono::steady_clock::duration period = kCatalogPollPeriod);

}  // namespace zorvane::app::daemon_link
