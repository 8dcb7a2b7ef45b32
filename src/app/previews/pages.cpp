/*
 * Serves a session's replay viewer page and assets, and answers its side-panel routes with fixed
 * disabled payloads. Each route first checks that the id is listed and answers 404 otherwise.
 */
#include "app/assets/serve_asset.hpp"
#include "app/previews/sessions.hpp"
#include "app/route/api_error.hpp"

namespace zorvane::app::previews {

namespace {

http::Response unknown_session() { return route::api_error(http::Status::not_found, "unknown session"); }

// Listed entries only; an open still under way does not count as open here.
bool is_open(const SessionContext& context, std::string_view id) { return get_session(context, id).has_value(); }

// The side panels this system keeps disabled, for any open session.
http::Response side_panel(const SessionContext& context, std::string_view id, std::string body) {
  if (!is_open(context, id)) return unknown_session();
  return http::json_response(http::Status::ok, std::move(body));
}

}  // namespace

async::Task<http::Response> session_ui_handler(SessionContext context, http::Exchange& exchange) {
  const std::string id(exchange.param("id"));
  if (!is_open(context, id)) co_return unknown_session();
  // The viewer's index is built with /sessions/<id> as its base path.
  co_return assets::replay_index_response(assets::replay_files(), "/sessions/" + id);
}

async::Task<http::Response> session_ui_asset_handler(SessionContext context, http::Exchange& exchange) {
  if (!is_open(context, exchange.param("id"))) co_return unknown_session();
  // The asset path comes from the request and is handed to replay_asset_response unchanged.
  co_return assets::replay_asset_response(assets::replay_files(), exchange.param("path"));
}

async::Task<http::Response> replay_agent_handler(SessionContext context, http::Exchange& exchange) {
  co_return side_panel(context, exchange.param("id"), R"({"enabled":false,"messages":[]})");
}

async::Task<http::Response> replay_metadata_handler(SessionContext context, http::Exchange& exchange) {
  co_return side_panel(context, exchange.param("id"), R"({"enabled":false,"metadata":null})");
}

async::Task<http::Response> replay_workspace_handler(SessionContext context, http::Exchange& exchange) {
  co_return side_panel(context, exchange.param("id"), R"({"enabled":false,"events":[]})");
}

}  // namespace zorvane::app::previews
