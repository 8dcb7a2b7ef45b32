#pragma once

// The row of the realtime event stream.

#include "app/route/row.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> live_event_routes();

}  // namespace zorvane::app
