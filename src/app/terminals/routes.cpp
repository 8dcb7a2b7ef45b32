// The daemon's runtimes and terminals for the browser: each handler opens its own daemon
// connection (starting the daemon when none answers), sends one request and answers; a daemon
// failure is a 502 with the client's, launcher's or daemon's text. A handler that changed
// something asks the catalogue watch to look at once: the watch alone tells the pages, once.

#include "app/terminals/routes.hpp"

#include "app/daemon_link/catalog_watch.hpp"
#include "app/daemon_link/link.hpp"
#include "app/daemon_link/terminal_bridge.hpp"
#include "app/route/api_error.hpp"
#include "app/terminals/working_dir.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "error/error.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "json/codec.hpp"
#include "utf8/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zorvane::app::terminals {

namespace {

using Row = route::Row<ContextRef>;

namespace protocol = daemon_api::protocol;
using http::Exchange;
using http::Response;

// A wrong answer kind to `stop`.
constexpr std::string_view kInvalidTerminalStop = "invalid daemon response";

// A failure to reach or understand the daemon, its text unchanged.
Response host_error(const std::string& message) { return route::api_error(http::Status::bad_gateway, message); }

Response no_content() { return Response(http::Status::no_content, 11); }

// Every field may be absent: cwd goes through resolve_cwd, and rows and cols default in
// create_terminal_route.
struct CreateTerminalBody {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> command;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
  ZORVANE_RECORD(CreateTerminalBody, ZORVANE_FIELD(cwd), ZORVANE_FIELD(title), ZORVANE_FIELD(command),
                 ZORVANE_FIELD(rows), ZORVANE_FIELD(cols))
};

async::Task<Response> list_runtimes_route(ContextRef state, Exchange&) {
  auto listing = daemon_link::request(state->daemon, protocol::method::ListRuntimes{});
  // attempt turns an error::Error thrown by the request into a failure value, so the route answers
  // 502 with its text.
  auto listed = co_await async::attempt<error::Error>(std::move(listing));
  if (!listed) co_return host_error(listed.failure());
  // Only the runtimes list is sent back, in compact form, not the whole daemon answer.
  co_return http::json_response(http::Status::ok, json::to_compact(listed->runtimes));
}

async::Task<Response> create_terminal_route(ContextRef state, Exchange& exchange) {
  CreateTerminalBody body = http::read_json<CreateTerminalBody>(exchange);
  // Before any daemon connection: a refused directory needs no daemon.
  auto resolve = [root = state->root, cwd = body.cwd] { return resolve_cwd(root, cwd); };
  // Resolving the directory touches the file system, so it runs on the blocking pool and not on
  // the connection's loop.
  auto resolved = co_await async::run_blocking(state->blocking, std::move(resolve));
  // A refusal carries its own status and text, and is returned without contacting the daemon.
  if (auto* refusal = std::get_if<CwdRefusal>(&resolved)) co_return route::api_error(refusal->status, refusal->message);
  // Example: rows 0 becomes 1, and absent rows and cols become 24 by 80.
  protocol::CreateTerminalRequest request{
      .cwd = utf8::lossy_path(std::get<std::filesystem::path>(resolved)),
      .title = std::move(body.title),
      .command = std::move(body.command),
      .rows = body.rows ? std::max<std::uint16_t>(*body.rows, 1) : std::uint16_t{24},
      .cols = body.cols ? std::max<std::uint16_t>(*body.cols, 1) : std::uint16_t{80},
  };
  auto creating = daemon_link::request(state->daemon, std::move(request));
  auto created = co_await async::attempt<error::Error>(std::move(creating));
  if (!created) co_return host_error(created.failure());
  // The catalogue watch is asked to look only after the daemon confirms the creation, so pages
  // learn of the new terminal from the watch.
  daemon_link::look_now(state->catalog);
  co_return http::json_response(http::Status::created, json::to_compact(created->runtime));
}

async::Task<Response> stop_terminal_route(ContextRef state, Exchange& exchange) {
  // The id from the path goes to the daemon unchanged; the daemon decides whether it names a
  // terminal.
  protocol::StopRequest request{protocol::StopRuntime{std::string(exchange.param("id"))}};
  // Start::IfNone starts the daemon when none answers; an answer of the wrong kind fails with
  // kInvalidTerminalStop's text, which becomes a 502.
  auto stopping =
      daemon_link::request(state->daemon, std::move(request), daemon_link::Start::IfNone, kInvalidTerminalStop);
  auto stopped = co_await async::attempt<error::Error>(std::move(stopping));
  if (!stopped) co_return host_error(stopped.failure());
  // The daemon answered but stopped nothing: 404, and the catalogue is not asked to look because
  // nothing changed.
  if (!stopped->stopped) co_return route::api_error(http::Status::not_found, "terminal not found");
  daemon_link::look_now(state->catalog);
  co_return no_content();
}

async::Task<Response> terminal_stream_route(ContextRef state, Exchange& exchange) {
  std::string id(exchange.param("id"));
  // The query is read before the upgrade is accepted, and id and query are captured by value, so
  // the socket handler does not depend on this frame.
  daemon_link::StreamQuery query = http::read_query<daemon_link::StreamQuery>(exchange);
  co_return http::accept_websocket(
      exchange,
      [link = state->daemon, id = std::move(id), query](std::shared_ptr<http::WebSocket> socket) {
        return daemon_link::bridge_terminal(std::move(socket), link, id, query);
      },
      daemon_link::kTerminalMessageLimit);
}

// Every terminal row is Access::Open; DELETE and the stream take the terminal's id from {id}.
constexpr std::array kTerminalRows = {
    Row{http::Method::get, "/api/runtimes", route::Access::Open, &list_runtimes_route},
    Row{http::Method::post, "/api/terminals", route::Access::Open, &create_terminal_route},
    Row{http::Method::delete_, "/api/terminals/{id}", route::Access::Open, &stop_terminal_route},
    Row{http::Method::get, "/api/terminals/{id}/stream", route::Access::Open, &terminal_stream_route},
};

}  // namespace

std::span<const route::Row<ContextRef>> routes() { return kTerminalRows; }

}  // namespace zorvane::app::terminals
