/*
 * Connects to the daemon. When the first attempt fails, it runs the launcher on the blocking pool
 * and tries once more.
 */
#include "app/daemon_link/connect.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon_api/client/launcher.hpp"
#include "error/error.hpp"

#include <utility>

namespace zorvane::app::daemon_link {

async::Task<AsyncDaemonClient> connect_daemon(DaemonLink link) {
  async::Attempt<AsyncDaemonClient> first =
      co_await async::attempt<error::Error>(AsyncDaemonClient::connect(link.paths));
  if (first) co_return std::move(*first);
  // The first failure's text is dropped: the launcher's tells more.
  auto ensure = [paths = link.paths] { daemon_api::client::ensure(paths); };
  co_await async::run_blocking(link.blocking, ensure);
  // This second attempt is not caught: its failure goes to the caller.
  co_return co_await AsyncDaemonClient::connect(link.paths);
}

}  // namespace zorvane::app::daemon_link
