#pragma once

// Signing in to the hosted service from the browser, with the same device-authorization flow as
// `zorvane login`, split in two: the request starts it and answers the prompt, a detached poll
// task waits for the person's approval and writes auth.json. Only on a loopback app.
//   POST   /api/auth/login    202 with a new prompt, 200 with the pending one, 409 when signed in
//   GET    /api/auth/session  200 {"status": "signed_out" | "pending" | "signed_in" | "failed", ...}
//   DELETE /api/auth/session  204; removes auth.json and cancels every running poll task
// Every write and removal of auth.json holds the session lock. Failures are api_error answers:
// 502 with the file's, the HTTP client's or the sign-in's text. The rows' access rule (app/routes.cpp)
// refuses them off loopback before the handlers run.

#include "app/account/context.hpp"
#include "app/route/row.hpp"
#include "async/asio.hpp"
#include "http/message.hpp"

#include <memory>
#include <span>

namespace zorvane::app::account {

async::Task<http::Response> login_handler(ContextRef state);
async::Task<http::Response> session_handler(ContextRef state);
async::Task<http::Response> logout_handler(ContextRef state);

// The three rows above.
std::span<const route::Row<ContextRef>> sign_in_routes();

}  // namespace zorvane::app::account
