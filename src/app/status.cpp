/*
 * Answers GET /api/status with the app's name, its build version and the root path, through the
 * one open row that status_routes returns.
 */
#include "app/status.hpp"

#include "json/codec.hpp"
#include "utf8/utf8.hpp"

#include <array>

namespace zorvane::app {

http::Response status(const AppState& state) {
  // The lossy conversion keeps the answer valid UTF-8 whatever bytes the root path holds.
  StatusResponse answer{"zorvane", ZORVANE_VERSION, utf8::lossy(state.root.native())};
  return http::json_response(http::Status::ok, json::to_compact(answer));
}

namespace {

async::Task<http::Response> status_route(AppStateRef state, http::Exchange&) { co_return status(*state); }

constexpr std::array kStatusRows = {
    route::Row<AppStateRef>{http::Method::get, "/api/status", route::Access::Open, &status_route}};

}  // namespace

std::span<const route::Row<AppStateRef>> status_routes() { return kStatusRows; }

}  // namespace zorvane::app
