#pragma once

// One attachment (one daemon connection) of an attach session.

#include "async/asio.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/envelope.hpp"
#include "terminal_cli/attach.hpp"
#include "terminal_cli/local_terminal.hpp"
#include "util/fd.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>

namespace zorvane::terminal_cli {

using Descriptor = boost::asio::posix::stream_descriptor;
// The daemon connection: a socket, so that writing to a closed one fails instead of raising SIGPIPE.
using Stream = boost::asio::local::stream_protocol::socket;

// What outlives the attachments of one session.
struct SessionContext {
  const daemon_api::paths::DaemonPaths& paths;
  const TerminalIo& io;
  const SessionTiming& timing;
  bool read_only = false;
  // The keyboard, registered for readiness.
  Descriptor& keyboard;
};

enum class RunOutcome : std::uint8_t {
  Detached,
  Ended,
  // The connection ended without a detach: reconnect.
  Lost,
};

// Runs one attachment on the attached stream until it ends. Throws util::Error.
async::Task<RunOutcome> run_attached(SessionContext& session, util::UniqueFd stream);

// Writes one control request in a fresh envelope as a Json frame and returns its id. Throws
// util::Error with the protocol error's text.
async::Task<daemon_api::protocol::RequestId> send_control(Stream& stream, daemon_api::protocol::RequestBody body);

}  // namespace zorvane::terminal_cli
