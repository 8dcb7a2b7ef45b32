// The UI bridge's HTTP side: the agent's guide (/api.md), join (loopback servers only), observe
// and input, and the browser's socket. The table's access rules run first (app/routes.cpp): join's
// loopback rule, the X-Session header's presence, the socket's query, upgrade and origin.

#include "app/ui_bridge/routes.hpp"

#include "app/route/api_error.hpp"
#include "app/ui_bridge/browser_socket.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "json/codec.hpp"
#include "util/whitespace.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvane::app::ui_bridge {

namespace {

using Row = route::Row<ContextRef>;

using http::Exchange;
using http::Response;

// Served as-is at /api.md. The adapter names and actions in it are payload examples that the
// bridge passes on without reading.
constexpr std::string_view kAgentGuide = R"md(# Zorvane Workbench UI

This is an Zorvane world interface for controlling the connected browser UI.
Use the `X-Session` value returned by `POST /join` for every observation and
input request.

## Observe

`GET /observe` returns the connected browser, its monotonically increasing UI
revision, the latest semantic state published by each adapter, and recent
command results for this agent session.

## Input

Send an application action to `POST /input` as JSON. The generic bridge routes
the payload without interpreting it.

### Open a workspace file

```json
{
  "adapter": "zorvane.workbench",
  "action": "open_file",
  "arguments": {
    "path": "src/app/mod"
  }
}
```

Paths are relative to the root served by `zorvane app`. A successful input is
accepted asynchronously and returns a `command_id`. Call `GET /observe` until
the corresponding result is present and the observation reflects the change.

When more than one browser is connected, `POST /join` and `GET /observe` list
their client IDs. Join again with `client_id=<id>` to bind a controlling session
to one browser before sending input.

## Optional avatar

Opening the workbench with `?avatar=1` enables a decorative avatar overlay and
advertises an `zorvane.avatar` adapter. Its manifest in `GET /observe` describes
three actions: `move_to` with normalized `x` and `y` coordinates, `emote` with
one of `nod`, `shake`, `celebrate`, or `think`, and `set_visible` with a boolean.
The adapter affects only the avatar overlay.

```json
{
  "adapter": "zorvane.avatar",
  "action": "move_to",
  "arguments": { "x": 0.65, "y": 0.78 }
}
```
)md";

// Both members are optional: an absent name falls back to "agent", and an absent client_id gives
// an unbound session.
struct AgentJoinQuery {
  std::optional<std::string> name;
  std::optional<std::string> client_id;
  ZORVANE_RECORD(AgentJoinQuery, ZORVANE_FIELD(name), ZORVANE_FIELD(client_id))
};

// A single required member, the browser's client id.
struct BrowserQuery {
  std::string client_id;
  ZORVANE_RECORD(BrowserQuery, ZORVANE_FIELD(client_id))
};

// Every JSON answer here is 200; refusals go through route::api_error instead.
Response json_ok(std::string body) { return http::json_response(http::Status::ok, std::move(body)); }

// The session header's value, unchanged (its presence was checked by the table's rule).
std::string session_header(const Exchange& exchange) {
  // Copied byte for byte; an unknown value fails the session lookup in the route with 401.
  auto value = exchange.request["X-Session"];
  return std::string(value.data(), value.size());
}

async::Task<Response> agent_guide_route(ContextRef, Exchange&) {
  co_return http::respond(http::Status::ok, "text/markdown; charset=utf-8", std::string(kAgentGuide));
}

async::Task<Response> join_route(ContextRef state, Exchange& exchange) {
  AgentJoinQuery query = http::read_query<AgentJoinQuery>(exchange);
  // Trimmed of Unicode whitespace, so a name made only of spaces becomes empty and is refused with
  // 400, while an absent name becomes "agent".
  std::string name(util::trim_unicode(query.name.value_or("agent")));
  if (name.empty()) co_return route::api_error(http::Status::bad_request, "agent name cannot be empty");
  ui_bridge::UiBridge& ui = *state->ui_bridge;
  ui_bridge::JoinResponse answer;
  // The client_id is stored even when no such client is connected; input then gets 503 until that
  // client connects.
  answer.session = ui.create_session(name, std::move(query.client_id));
  answer.agent_id = name;
  // Lets the agent see the connected ids and join again with one of them when there are several.
  answer.clients = ui.client_ids();
  co_return json_ok(json::to_compact(answer));
}

async::Task<Response> observe_route(ContextRef state, Exchange& exchange) {
  ui_bridge::UiBridge& ui = *state->ui_bridge;
  const std::string session_id = session_header(exchange);
  std::optional<ui_bridge::UiSession> session = ui.session(session_id);
  // Checked before any client, observation or result is read.
  if (!session) co_return route::api_error(http::Status::unauthorized, "invalid UI session");
  ui_bridge::ObserveResponse answer;
  answer.clients = ui.client_ids();
  // Counted from the same list it reports, so the two always agree.
  answer.browser_count = answer.clients.size();
  // Mirrors selected_client's choice but never refuses: a bound session whose client is gone, or
  // an unbound one among several, gets a null client_id, revision and state, while clients still
  // lists who is connected.
  if (session->client_id) {
    if (std::find(answer.clients.begin(), answer.clients.end(), *session->client_id) != answer.clients.end()) {
      answer.client_id = session->client_id;
    }
  } else if (answer.clients.size() == 1) {
    answer.client_id = answer.clients.front();
  }
  if (answer.client_id) {
    // A connected client that has not reported yet leaves revision and state null.
    if (std::optional<ui_bridge::ClientObservation> seen = ui.observation(*answer.client_id)) {
      answer.revision = seen->revision;
      answer.state = std::move(seen->state);
    }
  }
  // Reading keeps the results, so an agent polls until its command_id appears; only the latest 256
  // stay.
  answer.results = ui.results(session_id);
  co_return json_ok(json::to_compact(answer));
}

async::Task<Response> input_route(ContextRef state, Exchange& exchange) {
  nlohmann::json payload = http::read_json<nlohmann::json>(exchange);
  ui_bridge::UiBridge& ui = *state->ui_bridge;
  const std::string session_id = session_header(exchange);
  std::optional<ui_bridge::UiSession> session = ui.session(session_id);
  if (!session) co_return route::api_error(http::Status::unauthorized, "invalid UI session");
  // Each step can refuse: the session with 401, the client choice with 409 or 503, and the queue
  // below with 503 or 429.
  std::variant<std::string, ui_bridge::Refused> chosen = ui.selected_client(*session);
  if (auto* refused = std::get_if<ui_bridge::Refused>(&chosen))
    co_return route::api_error(refused->status, refused->message);
  std::variant<ui_bridge::Command, ui_bridge::Refused> queued =
      ui.dispatch(session_id, std::get<std::string>(std::move(chosen)), std::move(payload));
  if (auto* refused = std::get_if<ui_bridge::Refused>(&queued))
    co_return route::api_error(refused->status, refused->message);
  const ui_bridge::Command& command = std::get<ui_bridge::Command>(queued);
  // Answers once the command is queued, before the browser acts on it; the outcome appears later
  // under command_id in observe.
  co_return json_ok(json::to_compact(ui_bridge::InputAccepted{.client_id = command.client_id,
                                                              .command_id = command.command_id,
                                                              .expected_revision = command.expected_revision}));
}

async::Task<Response> browser_socket_route(ContextRef state, Exchange& exchange) {
  BrowserQuery query = http::read_query<BrowserQuery>(exchange);
  // The bridge pointer and client id are captured by value, so the stream does not depend on this
  // exchange or its query.
  co_return http::accept_websocket(
      exchange,
      [ui = state->ui_bridge, client_id = std::move(query.client_id)](std::shared_ptr<http::WebSocket> socket) {
        return ui_bridge::browser_stream(std::move(socket), ui, client_id);
      },
      ui_bridge::kTabMessageLimit);
}

// Each row names the access rule the table enforces before its handler runs; the socket row also
// leaves its origin check to that rule.
constexpr std::array kUiAgentRows = {
    Row{http::Method::get, "/api.md", route::Access::Open, &agent_guide_route},
    Row{http::Method::post, "/join", route::Access::JoinLoopback, &join_route},
    Row{http::Method::get, "/observe", route::Access::UiSession, &observe_route},
    Row{http::Method::post, "/input", route::Access::UiSession, &input_route},
    Row{http::Method::get, "/api/ui/stream", route::Access::UiDriverOrigin, &browser_socket_route, http::Body::Whole,
        route::Origin::JudgedByAccess},
};

}  // namespace

// The same static table every time; it is built at compile time and holds no per-request state.
std::span<const route::Row<ContextRef>> routes() { return kUiAgentRows; }

}  // namespace zorvane::app::ui_bridge
