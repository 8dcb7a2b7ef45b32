/*
 * Screens each request before routing. A Host header that the access policy refuses gets a 403. A
 * request that carries an Origin header and is either not GET or HEAD, or is a WebSocket upgrade,
 * must come from a browser origin allowed for its own Host, unless the route's mark on the app's
 * own host exempts it.
 */
#include "app/screen.hpp"

#include "app/route/api_error.hpp"
#include "app/route/row.hpp"
#include "http/websocket.hpp"

#include <string_view>

namespace zorvane::app {

namespace {

namespace field = boost::beast::http;

}  // namespace

std::optional<http::Response> screen_request(const AppState& state, const http::Router& routes,
                                             const http::Request& request) {
  // A request with no Host header skips the host check.
  const bool has_host = request.find(field::field::host) != request.end();
  if (has_host && !state.access.host_allowed(http::header_value(request, field::field::host))) {
    return route::api_error(http::Status::forbidden, "request host is not allowed");
  }
  // Without an Origin header, only the host check applies.
  if (request.find(field::field::origin) == request.end()) return std::nullopt;
  const bool safe = request.method() == http::Method::get || request.method() == http::Method::head;
  const bool upgrade = http::is_upgrade_request(request);
  if (safe && !upgrade) return std::nullopt;
  // A labelled host is a forwarded server's (host_routing.hpp), never the app's routes: its
  // requests get no exemption.
  const bool own = !state.access.subdomain_label(http::header_value(request, field::field::host));
  if (own) {
    std::string_view target(request.target().data(), request.target().size());
    switch (static_cast<route::Origin>(routes.mark(request.method(), target))) {
      case route::Origin::SameHost:
        break;
      case route::Origin::JudgedByAccess:
        // An upgrade on such a route passes here and is judged by the route's access; a plain
        // request still has its origin checked.
        if (upgrade) return std::nullopt;
        break;
      case route::Origin::SandboxedReplay:
        // A sandboxed replay page sends the literal origin "null", which passes only on these
        // routes.
        if (http::header_value(request, field::field::origin) == "null") return std::nullopt;
        break;
    }
  }
  if (!access::browser_origin_allowed(http::header_value(request, field::field::origin),
                                      http::header_value(request, field::field::host))) {
    return route::api_error(http::Status::forbidden, "request origin is not allowed");
  }
  return std::nullopt;
}

}  // namespace zorvane::app
