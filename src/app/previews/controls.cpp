#include "app/forwarding/forward.hpp"
#include "app/previews/sessions.hpp"
#include "app/route/api_error.hpp"
#include "json/writer.hpp"

namespace zorvane::app::previews {

async::Task<http::Response> proxy_replay_path(SessionContext context, std::string child_path,
                                              http::Exchange& exchange) {
  std::optional<previews::PreviewSnapshot> session = get_session(context, exchange.param("id"));
  if (!session) co_return route::api_error(http::Status::not_found, "unknown session");
  if (!std::holds_alternative<previews::ReplayKind>(session->kind)) {
    co_return route::api_error(http::Status::bad_request, "session is not a replay");
  }
  std::string_view path = child_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The child's pages may run code a run's agent wrote: they get an opaque origin, never the app's.
  forwarding::Forward forward{
      .port = session->port,
      .path = std::string(path),
      .answer_headers = {{"Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups"},
                         {"X-Content-Type-Options", "nosniff"}}};
  co_return co_await forwarding::forward_to_addr(exchange, std::move(forward));
}

async::Task<http::Response> replay_external_view_handler(SessionContext context, http::Exchange& exchange) {
  const std::string id(exchange.param("id"));
  std::optional<previews::PreviewSnapshot> session = get_session(context, id);
  if (!session) co_return route::api_error(http::Status::not_found, "unknown session");
  std::string body = R"({"enabled":)";
  // The same rule that gave the session its entry path: the child serves its own viewer.
  if (previews::entry_path_for(session->kind)) {
    body += R"(true,"url":)";
    json::append_quoted(body, "/sessions/" + id + "/replay/external/replay/view");
  } else {
    body += R"(false,"url":null)";
  }
  body += "}";
  co_return http::json_response(http::Status::ok, std::move(body));
}

}  // namespace zorvane::app::previews
