#pragma once

// The access checks every request meets before host routing and the routes (access/policy.hpp):
// 403 {"error":"request host is not allowed"} and 403 {"error":"request origin is not allowed"}.
// Origin is judged against the request's own Host, so a forwarded server's page reaches that
// server alone. A row of the app's own host may let more through (route::Origin, kept as its
// route's mark in `routes`).

#include "app/state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <optional>

namespace zorvane::app {

std::optional<http::Response> screen_request(const AppState& state, const http::Router& routes,
                                             const http::Request& request);

}  // namespace zorvane::app
