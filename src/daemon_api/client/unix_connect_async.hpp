#pragma once

// Connecting a Unix stream socket from a coroutine without holding up its event loop.

#include "daemon_api/client/unix_connect.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <filesystem>

namespace zorvane::daemon_api::client {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// While the listener's backlog is full, a connect is tried again after this pause.
inline constexpr std::chrono::milliseconds kFullBacklogRetry{10};

// As connect_unix_direct and connect_unix, on the coroutine's executor. A Unix connect only waits
// while the listener's backlog is full; here that wait is a timer between attempts, so the
// executor's thread serves other work meanwhile. Throws util::IoError, kind TimedOut when the
// deadline passes first.
boost::asio::awaitable<UnixSocket> async_connect_unix_direct(std::filesystem::path path, Clock::time_point deadline);
boost::asio::awaitable<UnixSocket> async_connect_unix(std::filesystem::path path, Clock::time_point deadline);

}  // namespace zorvane::daemon_api::client
