#pragma once

// The one way a handler accepts a WebSocket: accept_websocket checks the upgrade request and, when
// it is one, hands the connection to `session` once the handler returns. Messages are limited to
// 64 MiB; pings and idle time-outs are Beast's suggested server settings.

#include "http/exchange.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>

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
// server replaces by the handshake.
Response accept_websocket(Exchange& exchange, WebSocketSession session);

// Whether the request asks to switch to WebSocket (its Upgrade header names websocket).
bool is_upgrade_request(const Request& request);

}  // namespace zorvane::http
