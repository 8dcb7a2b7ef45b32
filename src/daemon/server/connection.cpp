#include "daemon/server/connection.hpp"

#include "daemon/server/dispatch.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/version.hpp"
#include "daemon_api/protocol/error_code.hpp"
#include "daemon_api/protocol/frame_json.hpp"
#include "daemon_api/socket/peer_credentials.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>

namespace zorvane::daemon::server {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;

using Failure = std::optional<std::string>;

async::Task<void> write_response(Stream& stream, daemon_api::protocol::RequestId request_id,
                                 daemon_api::protocol::ResponseBody body) {
  const daemon_api::protocol::Response response{std::move(request_id), std::move(body)};
  co_await daemon_api::protocol::async_write_json(stream, response);
}

// Writes the answer to a successful replacement within kReplacedAnswerTimeout. The replacement
// owns the socket and the terminals by now, so this daemon goes whether the answer arrived or
// not: a client that left or stopped reading must not keep it alive.
async::Task<void> answer_replaced(Stream& stream, daemon_api::protocol::RequestId request_id,
                                  daemon_api::protocol::ResponseBody body) {
  boost::asio::steady_timer deadline(stream.get_executor(), kReplacedAnswerTimeout);
  try {
    co_await (write_response(stream, std::move(request_id), std::move(body)) ||
              deadline.async_wait(boost::asio::use_awaitable));
  } catch (const std::exception&) {
    // Boost's write errors included: the client is gone and gets no answer.
  }
}

// The hello exchange. Nothing when the client was welcomed; otherwise why the connection ends
// (an empty text when it ends after an error answer was written).
async::Task<std::optional<Failure>> handshake(const SharedState& state, Stream& stream,
                                              daemon_api::protocol::FrameReader& reader) {
  boost::asio::steady_timer deadline(stream.get_executor(), kHandshakeTimeout);
  // A hello cut off by the deadline ends the connection, so its half-read frame is never resumed.
  auto read_or_expire = daemon_api::protocol::async_read_json<daemon_api::protocol::Request>(reader, stream) ||
                        deadline.async_wait(boost::asio::use_awaitable);
  auto first = co_await std::move(read_or_expire);
  if (first.index() == 1) co_return Failure{"daemon handshake timed out"};
  std::optional<daemon_api::protocol::Request> request = std::get<0>(std::move(first));
  if (!request) co_return Failure{"client disconnected before handshake"};

  const daemon_api::protocol::Hello* hello = std::get_if<daemon_api::protocol::Hello>(&request->body);
  if (!hello) {
    std::string code(daemon_api::protocol::error_code::kHandshakeRequired);
    std::string message = "hello must be the first request";
    co_await send_error(stream, request->request_id, std::move(code), std::move(message));
    co_return Failure{};
  }
  const std::optional<std::uint16_t> version =
      daemon_api::protocol::negotiate_version(hello->minimum_protocol_version, hello->protocol_version);
  if (!version) {
    std::string code(daemon_api::protocol::error_code::kIncompatibleProtocol);
    std::string message = "client and daemon protocol versions do not overlap";
    co_await send_error(stream, request->request_id, std::move(code), std::move(message));
    co_return Failure{};
  }
  daemon_api::protocol::Welcome welcome{*version, state->daemon_id, std::string(kDaemonVersion),
                                        std::vector<std::string>(daemon_api::protocol::kDaemonCapabilities.begin(),
                                                                 daemon_api::protocol::kDaemonCapabilities.end())};
  daemon_api::protocol::ResponseBody body{std::move(welcome)};
  co_await write_response(stream, request->request_id, std::move(body));
  co_return std::nullopt;
}

// After the handshake: one request at a time until the connection ends. The reader may hold
// frames the client sent ahead, so it goes with the stream wherever the stream goes.
async::Task<Failure> serve_requests(SharedState state, Stream stream, daemon_api::protocol::FrameReader reader) {
  for (;;) {
    std::optional<daemon_api::protocol::Request> request =
        co_await daemon_api::protocol::async_read_json<daemon_api::protocol::Request>(reader, stream);
    if (!request) co_return std::nullopt;
    daemon_api::protocol::RequestId request_id = request->request_id;
    Routed routed = co_await route_request(state, std::move(request->body));

    if (auto* attach = std::get_if<BecomeTerminalStream>(&routed)) {
      daemon_api::protocol::AttachTerminalRequest attach_request = std::move(attach->request);
      co_return co_await serve_terminal_stream(state, std::move(stream), std::move(request_id),
                                               std::move(attach_request), std::move(reader));
    }
    if (std::holds_alternative<StopThisDaemon>(routed)) {
      // The answer is in the client's socket before the daemon starts to stop.
      daemon_api::protocol::ResponseBody body{daemon_api::protocol::StopResponse{true}};
      co_await write_response(stream, std::move(request_id), std::move(body));
      state->shutdown.notify();
      continue;
    }

    HandlerResult& result = std::get<HandlerResult>(routed);
    if (auto* body = std::get_if<daemon_api::protocol::ResponseBody>(&result)) {
      if (std::holds_alternative<daemon_api::protocol::ReplaceDaemonResponse>(*body)) {
        co_await answer_replaced(stream, std::move(request_id), std::move(*body));
        state->shutdown.notify();
        co_return std::nullopt;
      }
      co_await write_response(stream, std::move(request_id), std::move(*body));
    } else if (auto* error = std::get_if<ErrorAnswer>(&result)) {
      co_await send_error(stream, std::move(request_id), std::move(error->code), std::move(error->message));
    } else if (auto* closing = std::get_if<ErrorThenClose>(&result)) {
      co_await send_error(stream, std::move(request_id), std::move(closing->code), std::move(closing->message));
      co_return std::nullopt;
    } else {
      co_return std::get<EndConnection>(result).failure;
    }
  }
}

}  // namespace

async::Task<void> send_error(Stream& stream, daemon_api::protocol::RequestId request_id, std::string code,
                             std::string message) {
  const daemon_api::protocol::Response response =
      daemon_api::protocol::Response::error(std::move(request_id), code, std::move(message));
  co_await daemon_api::protocol::async_write_json(stream, response);
}

async::Task<std::optional<std::string>> serve_connection(SharedState state, Stream stream) {
  try {
    if (!daemon_api::socket::peer_is_current_user(stream.native_handle()))
      co_return "connection from another user refused";
    daemon_api::protocol::FrameReader reader;
    std::optional<Failure> refused = co_await handshake(state, stream, reader);
    if (refused) co_return std::move(*refused);
    co_return co_await serve_requests(std::move(state), std::move(stream), std::move(reader));
  } catch (const std::exception& error) {
    // The one place a connection's failure becomes its text, whatever threw it (Boost's and the
    // standard library's errors included).
    co_return error.what();
  }
}

}  // namespace zorvane::daemon::server
