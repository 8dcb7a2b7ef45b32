#pragma once

// The one way a handler accepts a WebSocket: accept_websocket checks the upgrade request and, when
// it is one, hands the connection to `session` once the handler returns. Messages are limited to
// 64 MiB; pings and idle time-outs are Beast's suggested server settings.

#include "http/exchange.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::http {

inline constexpr std::size_t kWebSocketMessageLimit = std::size_t{64} << 20;

class WebSocket {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  explicit WebSocket(Stream stream) : stream_(std::move(stream)) {}
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
};

// A request that is not a WebSocket upgrade gets the refusal (405 "Request method must be `GET`",
// 400 "Connection header did not include 'upgrade'", 400 "`Upgrade` header did not include
// 'websocket'", 400 "`Sec-WebSocket-Version` header did not include '13'" or 400
// "`Sec-WebSocket-Key` header missing"). Otherwise the answer is a placeholder 101 that the
// server replaces by the handshake, naming `protocol` as the chosen subprotocol when not empty.
Response accept_websocket(Exchange& exchange, WebSocketSession session, std::string protocol = {});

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

// Sends one whole message; false when it could not be sent. No time limit of its own.
async::Task<bool> send_message(WebSocket& socket, bool binary, std::string_view data);

// Ends the connection: a close frame when one can still be sent, then the socket is shut, which
// ends a read in progress.
async::Task<void> close_websocket(WebSocket& socket);

}  // namespace zorvane::http
