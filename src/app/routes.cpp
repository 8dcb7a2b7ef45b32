/*
 * Builds the app's HTTP router from every feature's route rows. route_rows binds each feature's
 * handlers to that feature's own context through add_group, producing type-erased RouteRows.
 * build_router registers each row behind serve_row, which applies the row's access rule (refuse)
 * before the handler runs. It also installs a fallback that serves the embedded UI for any path no
 * row matches. Some rules read the query or body before their own check, so an unreadable request
 * fails there first. The row vector is shared by all registered handlers, which point into it.
 */
#include "app/routes.hpp"

#include "app/access/policy.hpp"
#include "app/account/cloud_control.hpp"
#include "app/account/sign_in.hpp"
#include "app/agent_sessions/routes.hpp"
#include "app/assets/serve_asset.hpp"
#include "app/contexts.hpp"
#include "app/previews/routes.hpp"
#include "app/previews/web_previews.hpp"
#include "app/realtime/routes.hpp"
#include "app/route/api_error.hpp"
#include "app/runs/catalog_routes.hpp"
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

using route::Access;

// Adds a feature's rows, each handed `context` (built once: the state is complete by now).
template <class Context>
void add_group(std::vector<RouteRow>& rows, std::span<const route::Row<Context>> group, Context context) {
  // Each row's lambda holds its own copy of the context. For shared_ptr contexts, this is one more
  // owner of the same object.
  for (const route::Row<Context>& row : group) {
    rows.push_back(
        RouteRow{row.method, row.path, row.access, row.body, row.origin,
                 [handler = row.handler, context](Exchange& exchange) { return handler(context, exchange); }});
  }
}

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
  // A missing header and an empty one are both refused before the character check.
  auto found = request.find("X-Session");
  if (found == request.end() || found->value().empty()) return false;
  return http::is_visible_ascii(std::string_view(found->value().data(), found->value().size()));
}

// The row's access rule: its refusals, in the order the rule reads the request; nothing when it
// admits the request. The one place each refusal's text is written.
std::optional<Response> refuse(const AppState& state, const RouteRow& row, Exchange& exchange) {
  namespace field = boost::beast::http;
  switch (row.access) {
    case Access::Open:
      return std::nullopt;
    case Access::JoinLoopback:
      // The query is parsed only so an unreadable one is refused first; the value is dropped.
      http::read_query<JoinQuery>(exchange);
      if (!state.loopback) {
        return route::api_error(http::Status::forbidden, "UI agent joining is available only on loopback app servers");
      }
      return std::nullopt;
    case Access::UiSession:
      // For POST, the body is read as arbitrary JSON first, so a malformed body is refused before
      // the X-Session check.
      if (row.method == Method::post) http::read_json<nlohmann::json>(exchange);
      if (!has_session_header(exchange.request))
        return route::api_error(http::Status::unauthorized, "missing X-Session header");
      return std::nullopt;
    case Access::UiDriverOrigin: {
      http::read_query<UiStreamQuery>(exchange);
      // Only the upgrade's refusal matters here; the handler accepts it with the bridge's session
      // and its message limit.
      Response upgrade = http::accept_websocket(exchange, {}, 0);
      exchange.upgrade = nullptr;
      // Any answer other than 101 is a refusal and is returned as it stands.
      if (upgrade.result() != http::Status::switching_protocols) return upgrade;
      if (!access::browser_origin_allowed(http::header_value(exchange.request, field::field::origin),
                                          http::header_value(exchange.request, field::field::host))) {
        return route::api_error(http::Status::forbidden, "UI driver requires a same-host browser origin");
      }
      return std::nullopt;
    }
    case Access::SignInLoopback:
      if (!state.loopback) {
        return route::api_error(http::Status::forbidden,
                                "cloud sign-in is available only when the Zorvane app is bound to loopback");
      }
      return std::nullopt;
    case Access::CloudLoopback:
      // For POST, the body must parse as a control action before the loopback check is reached.
      if (row.method == Method::post) http::read_json<control_plane::ControlAction>(exchange);
      if (!state.loopback) {
        return route::api_error(http::Status::forbidden,
                                "cloud controls are available only when the Zorvane app is bound to loopback");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

async::Task<Response> serve_row(State state, const RouteRow* row, Exchange& exchange) {
  // A refusal is returned without the handler ever running.
  if (std::optional<Response> refused = refuse(*state, *row, exchange)) co_return std::move(*refused);
  co_return co_await row->serve(exchange);
}

}  // namespace

// Each feature's rows, in the order they are registered.
std::vector<RouteRow> route_rows(const State& shared) {
  const AppState& state = *shared;
  std::vector<RouteRow> rows;
  // Status routes get the whole shared state; every other group gets a narrower context built from
  // it.
  add_group(rows, status_routes(), shared);
  add_group(rows, ui_bridge::routes(), ui_bridge_context(state));
  add_group(rows, realtime::routes(), realtime_context(state));
  // One account context is shared by the sign-in and cloud-control groups; the runs and previews
  // contexts below are each shared the same way.
  const account::ContextRef account = account_context(state);
  add_group(rows, account::sign_in_routes(), account);
  add_group(rows, account::cloud_control_routes(), account);
  add_group(rows, terminals::routes(), terminals_context(state));
  const runs::ContextRef runs = runs_context(state);
  add_group(rows, runs::catalog_routes(), runs);
  add_group(rows, agent_sessions::routes(), state.agent_sessions);
  add_group(rows, runs::file_routes(), runs);
  add_group(rows, workspace::routes(), workspace_context(state));
  const previews::SessionContext previews = previews_context(state);
  add_group(rows, previews::web_preview_routes(), previews);
  add_group(rows, previews::session_routes(), previews);
  return rows;
}

http::Router build_router(State state) {
  http::Router router;
  // The vector is built once and never changed afterwards, so the addresses of its elements stay
  // valid for the router's life.
  auto rows = std::make_shared<const std::vector<RouteRow>>(route_rows(state));
  for (const RouteRow& row : *rows) {
    // The rows live as long as the router's handlers: each keeps the table.
    router.add(
        row.method, row.path,
        [state, rows, entry = &row](Exchange& exchange) { return serve_row(state, entry, exchange); }, row.body,
        static_cast<std::uint8_t>(row.origin));
  }
  // Paths no row matches are answered from the embedded UI files.
  router.fallback([](Exchange& exchange) -> async::Task<Response> {
    co_return assets::static_response(assets::ui_files(), exchange.path());
  });
  return router;
}

}  // namespace zorvane::app
