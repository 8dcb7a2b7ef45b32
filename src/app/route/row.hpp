#pragma once

// One row of the app's route table: a method, a path pattern (http/router.hpp), the access rule
// the table applies before the handler, and the handler. A subsystem declares its rows in its own
// file as a `std::span<const RouteRow>` and routes.cpp lists the groups once.

#include "app/state.hpp"
#include "async/asio.hpp"
#include "http/exchange.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <memory>
#include <string_view>

namespace zorvane::app {

// Who may use a row, beyond the checks every request meets (screen.hpp). Each rule's refusals
// and their texts are written once, in routes.cpp.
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

using AppStateRef = std::shared_ptr<const AppState>;

// A built row's function, or an unbuilt row's 501 naming what this build does not have.
class RouteHandler {
 public:
  using Serve = async::Task<http::Response> (*)(AppStateRef, http::Exchange&);

  constexpr RouteHandler(Serve serve) : serve_(serve) {}  // NOLINT: rows name their function
  static constexpr RouteHandler pending(std::string_view missing) { return RouteHandler(missing); }

  async::Task<http::Response> operator()(AppStateRef state, http::Exchange& exchange) const;

 private:
  constexpr explicit RouteHandler(std::string_view missing) : missing_(missing) {}

  Serve serve_ = nullptr;
  std::string_view missing_;
};

// 501 {"error": "{missing} are not available yet in this build"}, after the row's access rule.
constexpr RouteHandler pending(std::string_view missing) { return RouteHandler::pending(missing); }

struct RouteRow {
  http::Method method;
  std::string_view path;
  Access access;
  RouteHandler handler;
  // Streamed: the handler reads the body as it arrives and may write its answer as it comes
  // (http/connection.hpp); no body limit.
  http::Body body = http::Body::Whole;
};

}  // namespace zorvane::app
