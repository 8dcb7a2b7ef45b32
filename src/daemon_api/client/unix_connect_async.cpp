/*
 * Connects a Unix stream socket from a coroutine. A non-blocking connect is retried after short
 * timer waits while it reports EAGAIN, until it succeeds, fails another way, or meets the
 * deadline. The descriptor then moves into an Asio socket on the coroutine's executor.
 */
#include "daemon_api/client/unix_connect_async.hpp"

#include "util/error.hpp"
#include "util/fd.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace zorvane::daemon_api::client {

boost::asio::awaitable<UnixSocket> async_connect_unix_direct(std::filesystem::path path, Clock::time_point deadline) {
  const sockaddr_un address = unix_socket_address(path);
  // Non-blocking, so a full backlog shows up as EAGAIN instead of stalling the executor's thread
  // inside connect.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    throw util::IoError::last_os_error();
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(executor);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    // A non-blocking Unix connect fails at once with EAGAIN where a blocking one would wait.
    if (errno != EAGAIN) {
      throw util::IoError::last_os_error();
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      throw util::IoError(util::IoErrorKind::TimedOut, "connection timed out");
    }
    // With 4 ms left the pause is 4 ms, not 10, so at the next EAGAIN the deadline has passed and
    // TimedOut is thrown.
    pause.expires_after(std::min<Clock::duration>(kFullBacklogRetry, deadline - now));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  // fd is released only after the socket has taken the descriptor, so a throwing constructor still
  // leaves fd to close it.
  UnixSocket socket(executor, boost::asio::local::stream_protocol(), fd.get());
  fd.release();
  co_return socket;
}

boost::asio::awaitable<UnixSocket> async_connect_unix(std::filesystem::path path, Clock::time_point deadline) {
  // The alias, if any, is removed when the connect is done, whatever the outcome.
  std::optional<UnixPathAlias> alias;
  // alias is a local of this coroutine frame, so the short path lives on across every suspension
  // of the direct connect.
  std::filesystem::path connectable = connectable_path(path, alias);
  co_return co_await async_connect_unix_direct(std::move(connectable), deadline);
}

}  // namespace zorvane::daemon_api::client
