/*
 * Opens a handshaken daemon connection, letting the launcher start the daemon only when the caller
 * allows it.
 */
#include "app/daemon_link/link.hpp"

#include "daemon_api/client/async_launcher.hpp"

namespace zorvane::app::daemon_link {

async::Task<AsyncDaemonClient> connect(DaemonLink link, Start start) {
  // With Start::Never a missing daemon fails the connect instead of being started.
  if (start == Start::Never) co_return co_await AsyncDaemonClient::connect(link.paths);
  co_return co_await daemon_api::client::connect_or_start_async(link.paths, link.blocking);
}

}  // namespace zorvane::app::daemon_link
