#pragma once

// The UI bridge's rows: the agents' endpoints and the browser's socket.

#include "app/route/row.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> ui_agent_routes();

}  // namespace zorvane::app
