/*
 * Checks WebSocket upgrade requests and reads, sends and closes messages on an accepted socket.
 * accept_websocket does not touch the connection: it only records the session, the subprotocol and
 * the capped message limit on the exchange and returns a placeholder 101 for the server to
 * replace. read_message gathers one whole message through read_whole, which reads pieces of at
 * most 64 KiB and charges each to the socket's shared MessageBudget while the message is
 * unfinished, then gives all of it back. close_websocket sends a close frame, then shuts the
 * sending side and reads away what the peer still sends, within two seconds and 1 MiB, before
 * closing the TCP socket.
 */
#include "http/websocket.hpp"

#include "http/rejection.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace zorvane::http {

namespace {

// Whether a comma-separated header value holds `token`, compared without case.
bool has_token(const Request& request, beast_http::field field, std::string_view token) {
  // An absent header gives an empty value, so the loop does not run and the result is false.
  auto value = request[field];
  std::string_view rest(value.data(), value.size());
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    // With no comma left, find gives npos and substr takes the whole rest, so the last item is
    // still checked before the break below.
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Example: "keep-alive, Upgrade" splits into "keep-alive" and " Upgrade"; the second, trimmed
    // to "Upgrade", matches "upgrade" without case.
    if (boost::algorithm::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    // Steps past the comma; a trailing comma leaves `rest` empty and ends the loop.
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool is_upgrade_request(const Request& request) { return has_token(request, beast_http::field::upgrade, "websocket"); }

Response accept_websocket(Exchange& exchange, WebSocketSession session, std::size_t message_limit,
                          std::string protocol) {
  const Request& request = exchange.request;
  // The checks run in a fixed order, and the first that fails picks the refusal, so a request with
  // several faults always gets the same answer.
  if (request.method() != Method::get) {
    return rejection_response(Status::method_not_allowed, "Request method must be `GET`");
  }
  if (!has_token(request, beast_http::field::connection, "upgrade")) {
    return rejection_response(Status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!is_upgrade_request(request)) {
    return rejection_response(Status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (request[beast_http::field::sec_websocket_version] != "13") {
    return rejection_response(Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (request.find(beast_http::field::sec_websocket_key) == request.end()) {
    return rejection_response(Status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // The session is only stored here; it is given the connection after the handler has returned
  // this answer.
  exchange.upgrade = std::move(session);
  exchange.upgrade_protocol = std::move(protocol);
  // A route cannot raise the limit past kWebSocketMessageLimit: asking for 128 MiB gives 64 MiB.
  exchange.upgrade_message_limit = std::min(message_limit, kWebSocketMessageLimit);
  // The placeholder keeps the request's HTTP version.
  return Response(Status::switching_protocols, request.version());
}

// How much of a message one read takes: what a socket may hold beyond the budget.
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

async::Task<boost::system::error_code> read_whole(WebSocket& socket, boost::beast::flat_buffer& buffer) {
  // Null when the socket was built without a budget; then pieces are read with no shared bound.
  MessageBudget* budget = socket.budget();
  // Counts only bytes the budget granted, so exactly those are given back when the message ends or
  // fails.
  std::size_t charged = 0;
  boost::system::error_code error;
  do {
    // Each read takes at most kReadPiece bytes, which bounds how far one socket can run ahead of
    // its budget before the next take is checked.
    auto [failed, size] =
        co_await socket.stream().async_read_some(buffer, kReadPiece, asio::as_tuple(asio::use_awaitable));
    if (failed) {
      error = failed;
      break;
    }
    // `size` is added to `charged` only after the take succeeded, so a refused piece is never
    // given back.
    if (budget && !budget->take(size)) {
      error = boost::beast::websocket::error::message_too_big;
      break;
    }
    charged += size;
  } while (!socket.stream().is_message_done());
  // Given back on every path, success or failure: the budget covers only messages still being
  // assembled.
  if (budget) budget->give_back(charged);
  // Both a message over the route's limit and a spent budget end here; the partial message is
  // freed before the close handshake so it is not held while waiting on the peer.
  if (error == boost::beast::websocket::error::message_too_big && socket.stream().is_open()) {
    buffer.clear();
    buffer.shrink_to_fit();
    auto [ignored] = co_await socket.stream().async_close(boost::beast::websocket::close_code::too_big,
                                                          asio::as_tuple(asio::use_awaitable));
    (void)ignored;
  }
  co_return error;
}

async::Task<std::optional<WebSocketMessage>> read_message(WebSocket& socket) {
  boost::beast::flat_buffer buffer;
  // Any error, a normal close from the peer included, yields nothing.
  if (co_await read_whole(socket, buffer)) co_return std::nullopt;
  // got_text reports the kind of the message just read, so `binary` is its negation.
  co_return WebSocketMessage{!socket.stream().got_text(), boost::beast::buffers_to_string(buffer.data())};
}

async::Task<bool> send_message(WebSocket& socket, bool binary, std::string_view data) {
  // The stream's binary flag applies to following writes, so it is set before each send, as text
  // and binary sends may alternate.
  socket.stream().binary(binary);
  auto [error, size] =
      co_await socket.stream().async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  (void)size;
  // Only success is reported; the byte count is dropped.
  co_return !error;
}

// How much a closing socket reads away from a peer that goes on sending.
constexpr std::size_t kMaxDrainedOnClose = 1 << 20;

async::Task<void> close_websocket(WebSocket& socket) {
  // Skipped when the stream is already closed, as after read_whole answered an oversized message
  // with 1009.
  if (socket.stream().is_open()) {
    auto [error] = co_await socket.stream().async_close(boost::beast::websocket::close_code::normal,
                                                        asio::as_tuple(asio::use_awaitable));
    (void)error;
  }
  // A close with the peer's bytes still unread makes the kernel reset the connection, and the reset
  // throws away what the peer has not read yet (the last messages). So the sending side is shut
  // first and what still comes is read away, for a bounded time, before the close.
  boost::beast::tcp_stream& tcp = boost::beast::get_lowest_layer(socket.stream());
  boost::beast::error_code ignored;
  // Errors are ignored because the socket may already be shut or closed by an earlier failure.
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (tcp.socket().is_open()) {
    // The expiry covers the whole drain, not each read: after two seconds the pending read fails
    // and the loop ends.
    tcp.expires_after(std::chrono::seconds(2));
    std::array<char, 4096> sink;
    // The 1 MiB bound ends the drain even against a peer that keeps sending faster than the two
    // seconds run out.
    for (std::size_t drained = 0; drained < kMaxDrainedOnClose;) {
      auto [error, size] = co_await tcp.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      // The peer's own end of stream is the usual way out; it arrives as an error too.
      if (error) break;
      drained += size;
    }
  }
  // Shut and closed whatever the drain ended with, so a read still pending on the socket ends.
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close();
}

}  // namespace zorvane::http
