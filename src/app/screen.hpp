#pragma once

// The access checks every request meets before host routing and the routes (access/policy.hpp):
// 403 {"error":"request host is not allowed"} and 403 {"error":"request origin is not allowed"}.
// Origin is judged against the request's own Host, so a forwarded server's page reaches that
// server alone.

#include "app/state.hpp"
#include "http/message.hpp"

#include <optional>

namespace zorvane::app {

std::optional<http::Response> screen_request(const AppState& state, const http::Request& request);

}  // namespace zorvane::app
