/*
 * Connects to the daemon from a coroutine, starting the daemon first on a blocking executor when
 * the first connect fails.
 */
#include "daemon_api/client/async_launcher.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon_api/client/agent_control.hpp"
#include "daemon_api/client/executable.hpp"
#include "daemon_api/client/launcher.hpp"
#include "util/error.hpp"

#include <utility>

namespace zorvane::daemon_api::client {

async::Task<AsyncDaemonClient> connect_or_start_async(paths::DaemonPaths paths, boost::asio::any_io_executor blocking) {
  // No daemon is started from inside a sandbox, as connect_or_start.
  if (agent_control_configured()) co_return co_await AsyncDaemonClient::connect(paths);
  // Only util::Error is caught; anything else from the first connect propagates.
  async::Attempt<AsyncDaemonClient> first = co_await async::attempt<util::Error>(AsyncDaemonClient::connect(paths));
  if (first) co_return std::move(*first);
  // The start runs on `blocking` because ensure_with_executable blocks; a failure of the second
  // connect is not caught.
  auto start = [paths] { ensure_with_executable(paths, find_zorvane_executable()); };
  co_await async::run_blocking(blocking, std::move(start));
  co_return co_await AsyncDaemonClient::connect(paths);
}

}  // namespace zorvane::daemon_api::client
