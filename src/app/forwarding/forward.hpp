#pragma once

// Forwarding one browser request to a child server on 127.0.0.1, as the session routes and the
// host-routed proxy do: HTTP exchanges streamed both ways on a connection of their own, and
// WebSockets relayed message by message.

#include "app/forwarding/upstream_pool.hpp"
#include "async/asio.hpp"
#include "http/exchange.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::http {
class WebSocket;
}

namespace zorvane::app::forwarding {

// Upgrade, of visible ASCII and tabs only, equals "websocket" without regard to case. The
// upgrade's other headers are checked by the upgrade itself.
bool is_websocket_upgrade(const http::Request& request);

// Sec-WebSocket-Protocol, of visible ASCII and tabs only, split at "," into trimmed, non-empty
// names in order; otherwise none.
std::vector<std::string> selected_ws_protocols(const http::Request& request);

// Headers never forwarded either way (lower-cased comparison).
bool is_hop_by_hop_str(std::string_view name);

// "/" and the decoded child path percent-encoded again (every byte but ASCII letters, digits,
// "-._~!$&'()*+,;=:@" and "/"), so CR, LF, a blank or "?" never reach the request line.
std::string encode_child_path(std::string_view decoded_path);

struct Forward {
  std::uint16_t port = 0;
  // The child path, decoded, without its leading "/".
  std::string path;
  // Added to every relayed answer (the sandbox of the session routes).
  std::vector<std::pair<std::string, std::string>> answer_headers;
  // Where connections to the child are kept between requests; none: one connection per request.
  std::shared_ptr<UpstreamPool> pool;
};

// The request to 127.0.0.1:{port}/{path}{?query as received}: a WebSocket upgrade is accepted
// and relayed (pump_websocket), anything else goes through proxy_http. The request must come
// through a streamed route (exchange.connection set).
async::Task<http::Response> forward_to_addr(http::Exchange& exchange, Forward forward);

// As forward_to_addr, to a request target given whole ("/", path and query as they go out).
async::Task<http::Response> forward_to_target(http::Exchange& exchange, Forward forward, std::string target);

// The HTTP half: a connection to the child (5 s to connect, 30 s for the whole exchange), the
// browser's method, headers (less host, hop-by-hop and Expect, which the server answered) and
// body streamed as it arrives; the child's status, headers (less hop-by-hop) and body streamed
// back. 502 {"error": "world request failed: {}"} when it fails before the answer's head; a later
// failure ends the relayed answer early.
//
// With a pool, a GET, HEAD or OPTIONS without a body goes over a kept connection when there is
// one, and is sent again once over a new one when that connection fails before any byte of its
// answer (the child closed it meanwhile); the connection is kept again when the child's final
// answer was read to its end, the child keeps it open and the browser got the whole answer.
async::Task<http::Response> proxy_http(http::Exchange& exchange, Forward forward, std::string target);

// Relays messages both ways, kind for kind, between the browser's socket and ws://127.0.0.1:
// {port}{target}, asked for `protocols` (joined by ", "), until either side closes or fails. A
// failure to connect writes "Warning: websocket proxy connect failed: {}" to standard error.
async::Task<void> pump_websocket(std::shared_ptr<http::WebSocket> browser, std::uint16_t port, std::string target,
                                 std::vector<std::string> protocols);

}  // namespace zorvane::app::forwarding
