#include "app/routes.hpp"

#include "app/access/policy.hpp"
#include "app/api_error.hpp"
#include "app/assets/serve_asset.hpp"
#include "app/cloud_control.hpp"
#include "app/sign_in.hpp"
#include "app/status.hpp"
#include "control_plane/action.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorvane::app {

namespace {

using http::Exchange;
using http::Method;
using http::Response;
using State = std::shared_ptr<const AppState>;

constexpr std::string_view kUiAgents = "UI agents";
constexpr std::string_view kLiveEvents = "live app events";
constexpr std::string_view kDaemonLink = "daemon terminals and runs";
constexpr std::string_view kSignIn = "cloud sign-in";
constexpr std::string_view kCloudControls = "cloud controls";
constexpr std::string_view kAgentSessions = "agent sessions";
constexpr std::string_view kPreviewSessions = "world, replay and recording sessions";
constexpr std::string_view kWorkspaceFiles = "workspace files";
constexpr std::string_view kRunFiles = "run files, resources and reports";
constexpr std::string_view kWebPreviews = "web previews";

constexpr std::array kRows = {
    RouteRow{Method::get, "/api.md", Access::Open, kUiAgents},
    RouteRow{Method::post, "/join", Access::JoinLoopback, kUiAgents},
    RouteRow{Method::get, "/observe", Access::UiSession, kUiAgents},
    RouteRow{Method::post, "/input", Access::UiSession, kUiAgents},
    RouteRow{Method::get, "/api/status", Access::Open, {}},
    RouteRow{Method::get, "/api/events/stream", Access::Open, kLiveEvents},
    RouteRow{Method::get, "/api/ui/stream", Access::UiDriverOrigin, kUiAgents},
    RouteRow{Method::get, "/api/runtimes", Access::Open, kDaemonLink},
    RouteRow{Method::get, "/api/auth/session", Access::SignInLoopback, {}},
    RouteRow{Method::delete_, "/api/auth/session", Access::SignInLoopback, {}},
    RouteRow{Method::post, "/api/auth/login", Access::SignInLoopback, {}},
    RouteRow{Method::get, "/api/connections", Access::CloudLoopback, {}},
    RouteRow{Method::post, "/api/connections/{id}/commands", Access::CloudLoopback, {}},
    RouteRow{Method::post, "/api/terminals", Access::Open, kDaemonLink},
    RouteRow{Method::delete_, "/api/terminals/{id}", Access::Open, kDaemonLink},
    RouteRow{Method::get, "/api/terminals/{id}/stream", Access::Open, kDaemonLink},
    RouteRow{Method::get, "/api/agent-sessions", Access::Open, kAgentSessions},
    RouteRow{Method::post, "/api/agent-sessions", Access::Open, kAgentSessions},
    RouteRow{Method::post, "/api/agent-sessions/{id}/attach", Access::Open, kAgentSessions},
    RouteRow{Method::get, "/api/agent-sessions/{id}/stream", Access::Open, kAgentSessions},
    RouteRow{Method::get, "/api/agent-sessions/{id}/artifacts/{artifact_id}", Access::Open, kAgentSessions},
    RouteRow{Method::delete_, "/api/agent-sessions/{id}", Access::Open, kAgentSessions},
    RouteRow{Method::get, "/api/runs", Access::Open, kDaemonLink},
    RouteRow{Method::post, "/api/resources/resolve", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/run-resources", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/run", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/api/worlds/open", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/api/file", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/artifact-image", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/root-file", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/fs/tree", Access::Open, kWorkspaceFiles},
    RouteRow{Method::get, "/api/fs/stat", Access::Open, kWorkspaceFiles},
    RouteRow{Method::get, "/api/fs/file", Access::Open, kWorkspaceFiles},
    RouteRow{Method::put, "/api/fs/file", Access::Open, kWorkspaceFiles},
    RouteRow{Method::patch, "/api/fs/entry", Access::Open, kWorkspaceFiles},
    RouteRow{Method::delete_, "/api/fs/entry", Access::Open, kWorkspaceFiles},
    RouteRow{Method::put, "/api/fs/directory", Access::Open, kWorkspaceFiles},
    RouteRow{Method::get, "/api/fs/raw", Access::Open, kWorkspaceFiles},
    RouteRow{Method::put, "/api/fs/raw", Access::Open, kWorkspaceFiles},
    RouteRow{Method::get, "/api/fs/html", Access::Open, kWorkspaceFiles},
    RouteRow{Method::post, "/api/fs/rescan", Access::Open, kWorkspaceFiles},
    RouteRow{Method::get, "/api/web-previews/detect", Access::Open, kWebPreviews},
    RouteRow{Method::post, "/api/web-previews", Access::Open, kWebPreviews},
    RouteRow{Method::post, "/api/reports/import", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/transcript", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/transcript-image", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/agent-session", Access::Open, kRunFiles},
    RouteRow{Method::get, "/api/agent-session-image", Access::Open, kRunFiles},
    RouteRow{Method::post, "/api/replays", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/api/recordings/open", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/api/sessions", Access::Open, kPreviewSessions},
    RouteRow{Method::delete_, "/api/sessions/{id}", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/ui", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/ui/{*path}", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/info", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/external-view", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/external", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/external/{*path}", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/agent", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/workspace", Access::Open, kPreviewSessions},
    RouteRow{Method::get, "/sessions/{id}/replay/metadata", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/sessions/{id}/replay/seek", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/sessions/{id}/replay/speed", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/sessions/{id}/replay/skip-idle", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/sessions/{id}/replay/play", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/sessions/{id}/replay/pause", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/sessions/{id}/replay/play-range", Access::Open, kPreviewSessions},
    RouteRow{Method::post, "/api/runs/{id}/stop", Access::Open, kDaemonLink},
};

struct JoinQuery {
  std::optional<std::string> name;
  std::optional<std::string> client_id;
  ZORVANE_RECORD(JoinQuery, ZORVANE_FIELD(name), ZORVANE_FIELD(client_id))
};

struct UiStreamQuery {
  std::string client_id;
  ZORVANE_RECORD(UiStreamQuery, ZORVANE_FIELD(client_id))
};

// Present, not empty, visible ASCII and tabs only; used unchanged.
bool has_session_header(const http::Request& request) {
  auto found = request.find("X-Session");
  if (found == request.end() || found->value().empty()) return false;
  for (char c : found->value()) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The row's own refusals, in the order its Part reads the request; nothing when it admits it.
std::optional<Response> refuse(const AppState& state, const RouteRow& row, Exchange& exchange) {
  namespace field = boost::beast::http;
  switch (row.access) {
    case Access::Open:
      return std::nullopt;
    case Access::JoinLoopback:
      http::read_query<JoinQuery>(exchange);
      if (!state.loopback) {
        return api_error(http::Status::forbidden, "UI agent joining is available only on loopback app servers");
      }
      return std::nullopt;
    case Access::UiSession:
      if (row.method == Method::post) http::read_json<nlohmann::json>(exchange);
      if (!has_session_header(exchange.request))
        return api_error(http::Status::unauthorized, "missing X-Session header");
      return std::nullopt;
    case Access::UiDriverOrigin: {
      http::read_query<UiStreamQuery>(exchange);
      // Only the upgrade's refusal matters here; the session would start once the bridge exists.
      Response upgrade = http::accept_websocket(exchange, {});
      exchange.upgrade = nullptr;
      if (upgrade.result() != http::Status::switching_protocols) return upgrade;
      if (!access::browser_origin_allowed(http::header_value(exchange.request, field::field::origin),
                                          http::header_value(exchange.request, field::field::host))) {
        return api_error(http::Status::forbidden, "UI driver requires a same-host browser origin");
      }
      return std::nullopt;
    }
    case Access::SignInLoopback:
      if (!state.loopback) {
        return api_error(http::Status::forbidden,
                         "cloud sign-in is available only when the Zorvane app is bound to loopback");
      }
      return std::nullopt;
    case Access::CloudLoopback:
      if (row.method == Method::post) http::read_json<control_plane::ControlAction>(exchange);
      if (!state.loopback) {
        return api_error(http::Status::forbidden,
                         "cloud controls are available only when the Zorvane app is bound to loopback");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

async::Task<Response> placeholder(State state, const RouteRow* row, Exchange& exchange) {
  if (std::optional<Response> refused = refuse(*state, *row, exchange)) co_return std::move(*refused);
  co_return api_error(http::Status::not_implemented,
                      std::string(row->pending) + " are not available yet in this build");
}

async::Task<Response> status_route(State state) { co_return status(*state); }

async::Task<Response> command_route(State state, Exchange& exchange) {
  // The path parameter and the body are read before the handler's own checks.
  std::string id(exchange.param("id"));
  control_plane::ControlAction action = http::read_json<control_plane::ControlAction>(exchange);
  co_return co_await command_handler(state, std::move(id), std::move(action));
}

// The handler of a built row.
http::Handler built_handler(const State& state, const RouteRow& row) {
  if (row.path == "/api/status") return [state](Exchange&) { return status_route(state); };
  if (row.path == "/api/auth/login") return [state](Exchange&) { return login_handler(state); };
  if (row.path == "/api/auth/session" && row.method == Method::get) {
    return [state](Exchange&) { return session_handler(state); };
  }
  if (row.path == "/api/auth/session") return [state](Exchange&) { return logout_handler(state); };
  if (row.path == "/api/connections") return [state](Exchange&) { return connections_handler(state); };
  if (row.path == "/api/connections/{id}/commands") {
    return [state](Exchange& exchange) { return command_route(state, exchange); };
  }
  throw std::logic_error("no handler for a built route");
}

}  // namespace

std::span<const RouteRow> route_rows() { return kRows; }

http::Router build_router(State state) {
  http::Router router;
  for (const RouteRow& row : kRows) {
    if (row.pending.empty()) {
      router.add(row.method, row.path, built_handler(state, row));
      continue;
    }
    const RouteRow* entry = &row;
    router.add(row.method, row.path,
               [state, entry](Exchange& exchange) { return placeholder(state, entry, exchange); });
  }
  router.fallback([](Exchange& exchange) -> async::Task<Response> {
    co_return assets::static_response(assets::ui_files(), exchange.path());
  });
  return router;
}

}  // namespace zorvane::app
