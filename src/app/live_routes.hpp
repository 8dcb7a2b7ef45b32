#pragma once

// The rows of the browser's live channels: the UI bridge's agent endpoints and browser socket,
// the realtime event stream, and the daemon's runtimes, runs and terminals.

#include "app/route.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> ui_agent_routes();
std::span<const RouteRow> live_event_routes();
std::span<const RouteRow> daemon_link_routes();

}  // namespace zorvane::app
