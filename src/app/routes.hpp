#pragma once

// The app's route table: every method and path the app answers, each row declared once with its
// handler and the access rule that handler applies, and the fallback that serves the embedded UI.
// Rows whose subsystem this build does not have apply their rule, then answer 501 naming what is
// missing.

#include "app/state.hpp"
#include "http/router.hpp"

#include <memory>
#include <span>
#include <string_view>

namespace zorvane::app {

// Who may use a row, beyond the checks every request meets (screen.hpp).
enum class Access {
  Open,
  // 400 for an unreadable query, then 403 unless bound to loopback (UI agents joining).
  JoinLoopback,
  // 401 "missing X-Session header" without a UI session id (UI agents observing and acting).
  UiSession,
  // 400 without client_id, the upgrade's refusal, then 403 "UI driver requires a same-host
  // browser origin" (the browser side of the UI bridge).
  UiDriverOrigin,
  // 403 unless bound to loopback: cloud sign-in.
  SignInLoopback,
  // 403 unless bound to loopback: cloud controls (after the command's path and body are read).
  CloudLoopback,
};

struct RouteRow {
  http::Method method;
  std::string_view path;
  Access access;
  // What is missing until the row's subsystem is built ("agent sessions"); empty once built.
  std::string_view pending;
};

// The table in registration order.
std::span<const RouteRow> route_rows();

http::Router build_router(std::shared_ptr<const AppState> state);

}  // namespace zorvane::app
