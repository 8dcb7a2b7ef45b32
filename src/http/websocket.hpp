#pragma once

// The one way a handler accepts a WebSocket: accept_websocket checks the upgrade request and, when
// it is one, hands the connection to `session` once the handler returns. Each route names the
// largest message it takes from the peer (at most 64 MiB); over all sockets, unfinished messages
// share the server's budget (message_budget.hpp). Pings and idle time-outs are Beast's suggested
// server settings.

#include "http/exchange.hpp"
#include "http/message_budget.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::http {

// The largest message any route takes; a relay to a child server takes this much.
inline constexpr std::size_t kWebSocketMessageLimit = std::size_t{64} << 20;

class WebSocket {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  // `budget`: the server's, charged by read_message and read_whole; none: no shared bound.
  explicit WebSocket(Stream stream, std::shared_ptr<MessageBudget> budget = nullptr)
      : stream_(std::move(stream)), budget_(std::move(budget)) {}
  Stream& stream() { return stream_; }
  MessageBudget* budget() const { return budget_.get(); }

 private:
  Stream stream_;
  std::shared_ptr<MessageBudget> budget_;
};

// A request that is not a WebSocket upgrade gets the refusal (405 "Request method must be `GET`",
// 400 "Connection header did not include 'upgrade'", 400 "`Upgrade` header did not include
// 'websocket'", 400 "`Sec-WebSocket-Version` header did not include '13'" or 400
// "`Sec-WebSocket-Key` header missing"). Otherwise the answer is a placeholder 101 that the
// server replaces by the handshake, naming `protocol` as the chosen subprotocol when not empty.
// A message from the peer longer than `message_limit` bytes closes the socket (1009).
Response accept_websocket(Exchange& exchange, WebSocketSession session, std::size_t message_limit,
                          std::string protocol = {});

// Whether the request asks to switch to WebSocket (its Upgrade header names websocket).
bool is_upgrade_request(const Request& request);

// One whole message from the peer.
struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// The next message; nothing once the peer closed, the stream ended or a read failed. Pings are
// answered with pongs carrying the same payload while reading; pongs are not messages. One read
// at a time, beside at most one send, on the connection's strand.
async::Task<std::optional<WebSocketMessage>> read_message(WebSocket& socket);

// The next whole message appended to `buffer`, read in pieces charged to the socket's budget
// until it is whole. The read's error: websocket::error::closed once the peer closed, and
// websocket::error::message_too_big past the route's limit or when the budget is spent (the
// socket is then closed with 1009).
async::Task<boost::system::error_code> read_whole(WebSocket& socket, boost::beast::flat_buffer& buffer);

// Sends one whole message; false when it could not be sent. No time limit of its own.
async::Task<bool> send_message(WebSocket& socket, bool binary, std::string_view data);

// Ends the connection: a close frame when one can still be sent, then the socket is shut, which
// ends a read in progress.
async::Task<void> close_websocket(WebSocket& socket);

}  // namespace zorvane::http
