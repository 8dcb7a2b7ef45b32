#pragma once

// The app's route table: every feature's group of rows (app/route/row.hpp), listed once, each
// bound to its feature's context, and the fallback that serves the embedded UI. Each row's access
// rule is applied before its handler, for every row alike.

#include "app/route/row.hpp"
#include "app/state.hpp"
#include "http/router.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace zorvane::app {

// A row as the table holds it: its handler already given its feature's context.
struct RouteRow {
  http::Method method;
  std::string_view path;
  route::Access access;
  http::Body body;
  route::Origin origin;
  std::function<async::Task<http::Response>(http::Exchange&)> serve;
};

// Every row of every group, in the order the groups are listed.
std::vector<RouteRow> route_rows(const std::shared_ptr<const AppState>& state);

// Each route keeps its row's Origin as its mark (http::Router::mark), which the screen reads.
http::Router build_router(std::shared_ptr<const AppState> state);

}  // namespace zorvane::app
