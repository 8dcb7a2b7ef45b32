/*
 * Proxies two browser routes to the hosted control service, using the stored session's bearer
 * token. Each handler reads auth.json, builds an UpstreamCall and sends it through
 * send_with_refresh, which retries once with a refreshed session on 401. A failed send is 502, an
 * unsuccessful answer goes through upstream_error, and a successful body is decoded and re-encoded
 * compactly, with a decode failure also giving 502. The route table exposes both handlers under
 * the CloudLoopback access rule.
 */
#include "app/account/cloud_control.hpp"

#include "app/account/auth_file.hpp"
#include "app/route/api_error.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "cloud_auth/client.hpp"
#include "cloud_auth/session.hpp"
#include "control_plane/messages.hpp"
#include "control_plane/service.hpp"
#include "control_plane/service_url.hpp"
#include "http/extract.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace zorvane::app::account {

namespace {

using State = ContextRef;
using Row = route::Row<ContextRef>;

// One upstream request with no session applied; request_for joins it to whichever session is
// current, so the retry reuses it unchanged.
struct UpstreamCall {
  std::string method;
  std::string path;  // below the session's origin
  std::string body;  // JSON, for POST
};

cloud_auth::HttpRequest request_for(const cloud_auth::HumanSession& session, const UpstreamCall& call) {
  // Headers start empty: the bearer header always comes first, and Content-Type is added only when
  // there is a body, so a GET carries none.
  cloud_auth::HttpRequest request{call.method, control_url(session.origin, call.path), {}, call.body};
  request.headers.push_back(cloud_auth::bearer(session.access_token));
  if (!call.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// The service's answer to the request, after one refresh and one retry on 401. Throws
// util::Error with the HTTP client's or the refresh's text.
// (Records travel behind pointers and requests are named before they are sent: g++ 12 destroys a
// braced temporary inside a co_await expression twice.)
async::Task<cloud_auth::HttpResponse> send_with_refresh(State state,
                                                        std::shared_ptr<const cloud_auth::HumanSession> session,
                                                        std::shared_ptr<const UpstreamCall> call) {
  cloud_auth::HttpRequest first = request_for(*session, *call);
  cloud_auth::HttpResponse answer = co_await state->http_client->send(std::move(first));
  // Any status but 401 goes back to the caller untouched; only 401 leads to the refresh.
  if (answer.status != 401) co_return answer;
  // The refresh works from the auth file, not from the session passed in, and its util::Error
  // propagates. The retry's answer is returned whatever its status, so a second 401 brings no
  // further refresh.
  cloud_auth::HumanSession renewed = co_await state->cloud_auth->refresh(state->blocking, state->daemon_paths.auth());
  cloud_auth::HttpRequest retry = request_for(renewed, *call);
  co_return co_await state->http_client->send(std::move(retry));
}

http::Response upstream_error(const cloud_auth::HttpResponse& answer) {
  // 401, 404 and 409 keep their code; anything else, 403 or 500 for example, becomes 502.
  const http::Status status = answer.status == 401 || answer.status == 404 || answer.status == 409
                                  ? static_cast<http::Status>(answer.status)
                                  : http::Status::bad_gateway;
  std::string message = "control service request failed";
  // Parsed without exceptions: an unreadable body gives a discarded value that is not an object,
  // so the default message stays.
  nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) message = body["error"];
  return route::api_error(status, message);
}

}  // namespace

std::string control_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

async::Task<http::Response> connections_handler(State state) {
  // A read failure is 502 with its text, while an absent file is a 200 with configured false
  // rather than an error.
  auto stored = co_await async::attempt<util::Error>(read_auth_file(state));
  if (!stored.ok()) co_return route::api_error(http::Status::bad_gateway, stored.failure());
  if (!*stored) co_return http::json_response(http::Status::ok, R"({"configured":false,"connections":[]})");
  auto session = std::make_shared<const cloud_auth::HumanSession>(**stored);
  auto call = std::make_shared<const UpstreamCall>(UpstreamCall{"GET", "/v1/instances", {}});
  auto answer = co_await async::attempt<util::Error>(send_with_refresh(state, session, call));
  if (!answer.ok()) co_return route::api_error(http::Status::bad_gateway, answer.failure());
  // An unsuccessful answer, after any retry, is mapped by upstream_error.
  if (!cloud_auth::is_success(*answer)) co_return upstream_error(*answer);
  std::vector<control_plane::Connection> connections;
  try {
    // Decoded into typed records and re-encoded from them, so a body that does not fit the type is
    // 502.
    connections = json::decode<std::vector<control_plane::Connection>>(answer->body);
  } catch (const json::DecodeError& error) {
    co_return route::api_error(http::Status::bad_gateway, std::string("error decoding response body: ") + error.what());
  }
  co_return http::json_response(http::Status::ok,
                                R"({"configured":true,"connections":)" + json::to_compact(connections) + "}");
}

async::Task<http::Response> command_handler(State state, std::string id, control_plane::ControlAction action) {
  auto stored = co_await async::attempt<util::Error>(read_auth_file(state));
  if (!stored.ok()) co_return route::api_error(http::Status::bad_gateway, stored.failure());
  // Signed out here is 428 with a hint, unlike the listing, which reports configured false.
  if (!*stored)
    co_return route::api_error(http::Status::precondition_required,
                               "run `zorvane login` before controlling remote agents");
  // "." and ".." are encoded too, so no id can climb out of its segment.
  auto session = std::make_shared<const cloud_auth::HumanSession>(**stored);
  // The id becomes one percent-encoded path segment, and the encoded action becomes the body,
  // which also makes request_for add Content-Type.
  auto call = std::make_shared<const UpstreamCall>(
      UpstreamCall{"POST", "/v1/instances/" + control_plane::encode_path_segment(id) + "/commands",
                   control_plane::encode_action(action)});
  auto answer = co_await async::attempt<util::Error>(send_with_refresh(state, session, call));
  if (!answer.ok()) co_return route::api_error(http::Status::bad_gateway, answer.failure());
  if (!cloud_auth::is_success(*answer)) co_return upstream_error(*answer);
  try {
    // Decoding before re-encoding turns a malformed result into 502 instead of passing it on.
    auto result = json::decode<control_plane::CommandResult>(answer->body);
    co_return http::json_response(http::Status::ok, json::to_compact(result));
  } catch (const json::DecodeError& error) {
    co_return route::api_error(http::Status::bad_gateway, std::string("error decoding response body: ") + error.what());
  }
}

namespace {

// The handler's task is returned without awaiting it, with the state moved into it.
async::Task<http::Response> connections_route(State state, http::Exchange&) {
  return connections_handler(std::move(state));
}

async::Task<http::Response> command_route(State state, http::Exchange& exchange) {
  // The id is copied into an owned string before the handler runs.
  std::string id(exchange.param("id"));
  control_plane::ControlAction action = http::read_json<control_plane::ControlAction>(exchange);
  co_return co_await command_handler(std::move(state), std::move(id), std::move(action));
}

constexpr std::array kCloudControlRows = {
    Row{http::Method::get, "/api/connections", route::Access::CloudLoopback, &connections_route},
    Row{http::Method::post, "/api/connections/{id}/commands", route::Access::CloudLoopback, &command_route},
};

}  // namespace

// The span views the static table, so it stays valid for the program's life.
std::span<const route::Row<ContextRef>> cloud_control_routes() { return kCloudControlRows; }

}  // namespace zorvane::app::account
