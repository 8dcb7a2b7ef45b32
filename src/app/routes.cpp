#include "app/routes.hpp"

#include "app/access/policy.hpp"
#include "app/account/cloud_control.hpp"
#include "app/account/sign_in.hpp"
#include "app/agent_sessions/routes.hpp"
#include "app/assets/serve_asset.hpp"
#include "app/previews/routes.hpp"
#include "app/previews/web_previews.hpp"
#include "app/realtime/routes.hpp"
#include "app/route/api_error.hpp"
#include "app/runs/file_routes.hpp"
#include "app/status.hpp"
#include "app/terminals/routes.hpp"
#include "app/ui_bridge/routes.hpp"
#include "app/workspace/routes.hpp"
#include "control_plane/action.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "json/record.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace zorvane::app {

namespace {

using http::Exchange;
using http::Method;
using http::Response;
using State = std::shared_ptr<const AppState>;

// Each subsystem's rows, in the order they are registered.
constexpr std::array kGroups = {&status_routes,         &ui_agent_routes,    &live_event_routes,     &sign_in_routes,
                                &cloud_control_routes,  &daemon_link_routes, &agent_session_routes,  &run_file_routes,
                                &workspace_file_routes, &web_preview_routes, &preview_session_routes};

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

// The row's access rule: its refusals, in the order the rule reads the request; nothing when it
// admits the request. The one place each refusal's text is written.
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
      // Only the upgrade's refusal matters here; the handler accepts it with the bridge's session.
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

async::Task<Response> answer_pending(std::string missing) {
  co_return api_error(http::Status::not_implemented, missing + " are not available yet in this build");
}

async::Task<Response> serve_row(State state, const RouteRow* row, Exchange& exchange) {
  if (std::optional<Response> refused = refuse(*state, *row, exchange)) co_return std::move(*refused);
  co_return co_await row->handler(std::move(state), exchange);
}

}  // namespace

async::Task<Response> RouteHandler::operator()(AppStateRef state, Exchange& exchange) const {
  if (serve_) return serve_(std::move(state), exchange);
  return answer_pending(std::string(missing_));
}

std::vector<RouteRow> route_rows() {
  std::vector<RouteRow> rows;
  for (auto group : kGroups) {
    for (const RouteRow& row : group()) rows.push_back(row);
  }
  return rows;
}

http::Router build_router(State state) {
  http::Router router;
  for (auto group : kGroups) {
    for (const RouteRow& row : group()) {
      // The rows are static: the handler may keep a pointer to its row.
      router.add(
          row.method, row.path, [state, entry = &row](Exchange& exchange) { return serve_row(state, entry, exchange); },
          row.body);
    }
  }
  router.fallback([](Exchange& exchange) -> async::Task<Response> {
    co_return assets::static_response(assets::ui_files(), exchange.path());
  });
  return router;
}

}  // namespace zorvane::app
