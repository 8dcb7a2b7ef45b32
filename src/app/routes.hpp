#pragma once

// The app's route table: every subsystem's group of rows (route.hpp), listed once, and the
// fallback that serves the embedded UI. Each row's access rule is applied before its handler, for
// every row alike.

#include "app/route/row.hpp"
#include "app/state.hpp"
#include "http/router.hpp"

#include <memory>
#include <vector>

namespace zorvane::app {

// Every row of every group, in the order the groups are listed.
std::vector<RouteRow> route_rows();

http::Router build_router(std::shared_ptr<const AppState> state);

}  // namespace zorvane::app
