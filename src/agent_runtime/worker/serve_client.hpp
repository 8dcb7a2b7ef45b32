#pragma once

// The worker socket protocol, version 2: on one connection a client attaches (a ready frame, the
// logged events, then live events, and commands on the same connection), sends a command first
// (a shutdown closes at once, anything else attaches), or reads one artifact.

#include "agent_runtime/event_log.hpp"
#include "agent_runtime/worker/provider_runtime.hpp"
#include "async/active_count.hpp"
#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace zorvane::agent_runtime::worker {

// How long a connection waits for the first byte of its opening line before it counts as a plain
// attach; once a line has begun it is read whole (up to kMaxRequestLine), for at most
// kOpeningLineWhole: a large prompt from a busy client takes longer than the first wait.
inline constexpr std::chrono::milliseconds kOpeningLineWait{100};
inline constexpr std::chrono::seconds kOpeningLineWhole{30};
// A request line longer than this closes the connection.
inline constexpr std::size_t kMaxRequestLine = 16 * 1024 * 1024;

// What one connection may leave queued: events published and not yet written to it. A client that
// stays over it (a write to it still stuck after kBacklogGrace) is dropped, so that it does not
// keep every later event in memory; it can attach again with `after`.
inline constexpr std::uint64_t kMaxClientBacklog = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds kBacklogGrace{2};

// What every connection of a worker shares.
struct ClientContext {
  EventBroadcast broadcast;
  CommandQueue commands;
  std::filesystem::path event_log;
  std::string session_id;
  std::string provider;
  std::shared_ptr<ArtifactResolver> resolver;
  boost::asio::any_io_executor blocking;
  // The connections being served: a worker that ends lets them write out the last events first.
  std::shared_ptr<async::ActiveCount> connections = std::make_shared<async::ActiveCount>();
};

// Serves one accepted connection to its end. A peer of another user is closed at once. The task
// must run on a strand of its own (reading and writing proceed side by side). When the broadcast
// closes, an attached client gets every event sent before it, then the end. Never throws.
async::Task<void> serve_client(boost::asio::local::stream_protocol::socket stream, ClientContext context,
                               async::ActiveCount::Entry entry);

}  // namespace zorvane::agent_runtime::worker
