#pragma once

// One row of the app's route table: a method, a path pattern (http/router.hpp), the access rule
// the table applies before the handler, what a page of another origin may reach, and the handler.
// A feature declares its rows in its own folder as a `std::span<const route::Row<Context>>`, where
// `Context` is the narrow part of the app its handlers use; the table (app/routes.cpp) lists the
// groups once and hands each handler its feature's context.

#include "async/asio.hpp"
#include "http/exchange.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <string_view>

namespace zorvane::app::route {

// Who may use a row, beyond the checks every request meets (app/screen.hpp). Each rule's
// refusals and their texts are written once, in app/routes.cpp.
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

// Which requests carrying an Origin the screen (app/screen.hpp) lets through to a row of the
// app's own host. Safe requests that are no upgrade always pass; the rest need a same-host
// browser page's Origin unless the row says otherwise.
enum class Origin : std::uint8_t {
  SameHost,
  // An upgrade passes the screen: the row's access rule judges its origin with its own text.
  JudgedByAccess,
  // Origin "null" passes too: a replay child's pages are served sandboxed (an opaque origin) and
  // reach that child's own forwarded routes.
  SandboxedReplay,
};

template <class Context>
struct Row {
  // Takes its context by value: the handler is a coroutine that outlives the call.
  using Handler = async::Task<http::Response> (*)(Context, http::Exchange&);

  http::Method method;
  std::string_view path;
  Access access;
  Handler handler;
  // Streamed: the handler reads the body as it arrives and may write its answer as it comes
  // (http/connection.hpp); no body limit.
  http::Body body = http::Body::Whole;
  Origin origin = Origin::SameHost;
};

}  // namespace zorvane::app::route
