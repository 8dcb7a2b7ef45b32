#pragma once

// The browser's view of the hosted control service, through this app with the signed-in person's
// token (read from auth.json for every request). A 401 brings one refresh of the session and one
// second request. Only on a loopback app.
//   GET  /api/connections                200 {"configured": bool, "connections": [...]}
//   POST /api/connections/{id}/commands  200 with the service's CommandResult; 428 signed out
// The service's 401, 404 and 409 pass through, any other failure is 502; its "error" string is
// the message when it sent one, else "control service request failed". The rows' access rule
// (app/routes.cpp) refuses them off loopback before the handlers run.

#include "app/account/context.hpp"
#include "app/route/row.hpp"
#include "async/asio.hpp"
#include "control_plane/action.hpp"
#include "http/message.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zorvane::app::account {

async::Task<http::Response> connections_handler(ContextRef state);
async::Task<http::Response> command_handler(ContextRef state, std::string id, control_plane::ControlAction action);

// The two rows above.
std::span<const route::Row<ContextRef>> cloud_control_routes();

// The base without trailing "/", one "/", the path without leading "/".
std::string control_url(std::string_view base, std::string_view path);

}  // namespace zorvane::app::account
