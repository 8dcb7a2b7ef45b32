#include "app/screen.hpp"

#include "app/route/api_error.hpp"
#include "http/websocket.hpp"

#include <string_view>

namespace zorvane::app {

namespace {

namespace field = boost::beast::http;

// The UI driver's socket refuses a foreign origin itself, with its own text.
constexpr std::string_view kUiStreamPath = "/api/ui/stream";

// A replay child's pages are served sandboxed (an opaque origin, Origin "null"); they may reach
// that child's own forwarded routes, /sessions/{id}/replay/external..., and nothing else.
bool is_external_replay_path(std::string_view path) {
  constexpr std::string_view kSessions = "/sessions/";
  if (!path.starts_with(kSessions)) return false;
  path.remove_prefix(kSessions.size());
  const std::size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  path.remove_prefix(slash);
  constexpr std::string_view kExternal = "/replay/external";
  return path == kExternal || path.starts_with("/replay/external/");
}

}  // namespace

std::optional<http::Response> screen_request(const AppState& state, const http::Request& request) {
  const bool has_host = request.find(field::field::host) != request.end();
  if (has_host && !state.access.host_allowed(http::header_value(request, field::field::host))) {
    return api_error(http::Status::forbidden, "request host is not allowed");
  }
  if (request.find(field::field::origin) == request.end()) return std::nullopt;
  const bool safe = request.method() == http::Method::get || request.method() == http::Method::head;
  const bool upgrade = http::is_upgrade_request(request);
  if (safe && !upgrade) return std::nullopt;
  std::string_view target(request.target().data(), request.target().size());
  // A labelled host is a forwarded server's (host_routing.hpp), never the app's routes: its
  // requests get no exemption.
  const bool own = !state.access.subdomain_label(http::header_value(request, field::field::host));
  if (own && upgrade && target.substr(0, target.find('?')) == kUiStreamPath) return std::nullopt;
  if (own && http::header_value(request, field::field::origin) == "null" &&
      is_external_replay_path(target.substr(0, target.find('?')))) {
    return std::nullopt;
  }
  if (!access::browser_origin_allowed(http::header_value(request, field::field::origin),
                                      http::header_value(request, field::field::host))) {
    return api_error(http::Status::forbidden, "request origin is not allowed");
  }
  return std::nullopt;
}

}  // namespace zorvane::app
