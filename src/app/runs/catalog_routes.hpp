#pragma once

// The rows of the runs the daemon has registered: their list, with each run's detail, and a
// run's stop. Each handler opens its own daemon connection (starting the daemon when none
// answers); a daemon failure is a 502 with the client's, launcher's or daemon's text.

#include "app/route/row.hpp"
#include "app/runs/context.hpp"

#include <span>

namespace zorvane::app::runs {

std::span<const route::Row<ContextRef>> catalog_routes();

}  // namespace zorvane::app::runs
