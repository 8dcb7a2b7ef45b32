#pragma once

// The rows of the daemon's runtimes, runs and terminals.

#include "app/route/row.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> daemon_link_routes();

}  // namespace zorvane::app
