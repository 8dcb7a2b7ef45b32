#pragma once

// The dispatch table: which handler serves each request kind of access class AnyConnection
// (protocol/request_access.hpp). Every other kind is refused with its class's error.

#include "async/asio.hpp"
#include "daemon/server/handler.hpp"
#include "daemon/server/state.hpp"
#include "daemon_api/protocol/envelope.hpp"

#include <variant>

namespace zorvane::daemon::server {

// attach_terminal: the connection becomes a terminal stream.
struct BecomeTerminalStream {
  daemon_api::protocol::AttachTerminalRequest request;
};
// stop aimed at the daemon itself: answered, then the daemon stops.
struct StopThisDaemon {};

using Routed = std::variant<HandlerResult, BecomeTerminalStream, StopThisDaemon>;

// Runs the request's handler, or gives what the connection must do itself.
async::Task<Routed> route_request(SharedState state, daemon_api::protocol::RequestBody body);

}  // namespace zorvane::daemon::server
