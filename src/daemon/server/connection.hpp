#pragma once

// One accepted connection on the public socket: the hello handshake, then requests strictly one
// at a time, each answered under its own request id.

#include "async/asio.hpp"
#include "daemon/server/state.hpp"
#include "daemon_api/protocol/envelope.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace zorvane::daemon::server {

// A client must say hello within this time of being served.
inline constexpr std::chrono::seconds kHandshakeTimeout{4};
// How long the answer to a successful replacement may take to write before the daemon exits anyway.
inline constexpr std::chrono::seconds kReplacedAnswerTimeout{2};

// Serves the connection until it ends. Returns the failure text that ended it, or nothing for a
// clean end (the client closed it between requests, a replacement was answered). Never throws.
// Connections from a process of another user are closed at once without a byte.
async::Task<std::optional<std::string>> serve_connection(SharedState state, Stream stream);

// Writes one error answer {code, message} under the request id. Throws protocol::ProtocolError
// when the write fails.
async::Task<void> send_error(Stream& stream, daemon_api::protocol::RequestId request_id, std::string code,
                             std::string message);

}  // namespace zorvane::daemon::server
