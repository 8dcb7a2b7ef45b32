/*
 * Maps each API route to a coroutine handler that takes the shared AgentSessions and the exchange,
 * reads path parameters, the query or the body, and awaits the session code. Results come back as
 * variants or optionals: the failure side becomes an API error, and success is written as compact
 * JSON or, for artifacts, as the raw bytes. Only the stream handler leaves work behind, by setting
 * the exchange's upgrade callback to serve the WebSocket with the session it found.
 */
#include "app/agent_sessions/routes.hpp"

#include "agent_runtime/socket_path.hpp"
#include "app/agent_sessions/artifacts.hpp"
#include "app/agent_sessions/discovery.hpp"
#include "app/agent_sessions/lifecycle.hpp"
#include "app/agent_sessions/socket.hpp"
#include "app/route/api_error.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "json/codec.hpp"
#include "util/uuid.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::app::agent_sessions {

namespace {

using Row = route::Row<std::shared_ptr<AgentSessions>>;

namespace asio = boost::asio;
using http::Exchange;
using http::Response;
using http::Status;

// Every member is ignored; an empty array is read as an empty object.
struct CreateSessionRequest {
  ZORVANE_RECORD(CreateSessionRequest)
};

struct StreamQuery {
  // The last seq the browser already holds; absent becomes 0, which asks for every retained event.
  std::optional<std::uint64_t> after;
  ZORVANE_RECORD(StreamQuery, ZORVANE_FIELD(after))
};

Response failure_answer(const ApiFailure& failure) { return route::api_error(failure.status, failure.message); }

async::Task<Response> list_handler(std::shared_ptr<AgentSessions> sessions, Exchange&) {
  // A failure to load the targets is answered at once; otherwise the registry's pending and
  // registered infos are merged with the loaded targets into one list.
  std::variant<std::vector<SessionTarget>, ApiFailure> loaded = co_await load_session_targets(sessions);
  if (auto* failure = std::get_if<ApiFailure>(&loaded)) co_return failure_answer(*failure);
  const std::vector<AgentSessionInfo> list =
      list_infos(sessions->registry.infos(), std::get<std::vector<SessionTarget>>(loaded));
  co_return http::json_response(Status::ok, json::to_compact(list));
}

async::Task<Response> create_handler(std::shared_ptr<AgentSessions> sessions, Exchange& exchange) {
  // Decoded only for its check; the request has no fields, so nothing from the body reaches
  // create_session.
  http::read_json<CreateSessionRequest>(exchange);
  // Not awaited: the new session's info comes back straight away and is answered with 202
  // Accepted.
  const AgentSessionInfo info = create_session(co_await asio::this_coro::executor, sessions);
  co_return http::json_response(Status::accepted, json::to_compact(info));
}

async::Task<Response> attach_handler(std::shared_ptr<AgentSessions> sessions, Exchange& exchange) {
  std::string id(exchange.param("id"));
  std::variant<AgentSessionInfo, ApiFailure> attached =
      co_await attach_session(co_await asio::this_coro::executor, sessions, std::move(id));
  if (auto* failure = std::get_if<ApiFailure>(&attached)) co_return failure_answer(*failure);
  co_return http::json_response(Status::ok, json::to_compact(std::get<AgentSessionInfo>(attached)));
}

async::Task<Response> stop_handler(std::shared_ptr<AgentSessions> sessions, Exchange& exchange) {
  std::string id(exchange.param("id"));
  // No failure means the stop went through, answered 204 with no body.
  const std::optional<ApiFailure> failure = co_await stop_session(sessions, std::move(id));
  if (failure) co_return failure_answer(*failure);
  co_return Response(Status::no_content, 11);
}

// The lookup comes after the query and the upgrade check, so a plain GET is refused by the
// upgrade check whatever the id. A foreign origin never gets here (app/screen.cpp).
async::Task<Response> stream_handler(std::shared_ptr<AgentSessions> sessions, Exchange& exchange) {
  const std::string id(exchange.param("id"));
  const StreamQuery query = http::read_query<StreamQuery>(exchange);
  Response upgrade = http::accept_websocket(exchange, {}, kClientMessageLimit);
  if (upgrade.result() != Status::switching_protocols) co_return upgrade;
  std::shared_ptr<AgentSession> session = sessions->registry.get(id);
  if (!session) co_return route::api_error(Status::not_found, "agent session not found");
  // The captured pointer keeps the session alive while the socket is served, even after the
  // registry drops it; with after at 0 the first snapshot holds every retained event.
  exchange.upgrade = [session, after = query.after.value_or(0)](std::shared_ptr<http::WebSocket> socket) {
    return serve_socket(std::move(socket), session, after);
  };
  co_return upgrade;
}

async::Task<Response> artifact_handler(std::shared_ptr<AgentSessions> sessions, Exchange& exchange) {
  std::string artifact_id(exchange.param("artifact_id"));
  // Checked before the lookup, so a malformed artifact id is a 400 whether or not the session
  // exists.
  if (!util::Uuid::parse(artifact_id)) co_return route::api_error(Status::bad_request, "invalid live artifact id");
  // Only registered sessions have an entry; a pending one answers 404 like an unknown id.
  const std::optional<RegisteredSession> entry = sessions->registry.get_entry(std::string(exchange.param("id")));
  if (!entry) co_return route::api_error(Status::not_found, "agent session not attached");
  // Fetched from the worker over the socket in the session's agent directory; a read that still
  // fails is a 502 carrying the reason.
  std::variant<LiveArtifact, std::string> read = co_await read_worker_artifact_with_retry(
      agent_runtime::socket_path(entry->target.agent_dir), std::move(artifact_id));
  if (auto* failure = std::get_if<std::string>(&read)) co_return route::api_error(Status::bad_gateway, *failure);
  LiveArtifact& artifact = std::get<LiveArtifact>(read);
  // Only image types the app serves go back; anything else is 415 even though the read succeeded.
  if (!is_served_image_type(artifact.media_type)) {
    co_return route::api_error(Status::unsupported_media_type, "unsupported live artifact media type");
  }
  Response answer = http::respond(Status::ok, artifact.media_type, std::move(artifact.bytes));
  // Cached privately and marked immutable, so the browser keeps the image for this artifact id;
  // nosniff holds it to the declared media type.
  answer.set(http::beast_http::field::cache_control, "private, max-age=31536000, immutable");
  answer.set("X-Content-Type-Options", "nosniff");
  co_return answer;
}

constexpr std::array kAgentSessionRows = {
    Row{http::Method::get, "/api/agent-sessions", route::Access::Open, &list_handler},
    Row{http::Method::post, "/api/agent-sessions", route::Access::Open, &create_handler},
    Row{http::Method::post, "/api/agent-sessions/{id}/attach", route::Access::Open, &attach_handler},
    Row{http::Method::get, "/api/agent-sessions/{id}/stream", route::Access::Open, &stream_handler},
    Row{http::Method::get, "/api/agent-sessions/{id}/artifacts/{artifact_id}", route::Access::Open, &artifact_handler},
    Row{http::Method::delete_, "/api/agent-sessions/{id}", route::Access::Open, &stop_handler},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the program's whole
// life.
std::span<const route::Row<std::shared_ptr<AgentSessions>>> routes() { return kAgentSessionRows; }

}  // namespace zorvane::app::agent_sessions
