/*
 * Turns this process into the daemon. The paths move into a shared pointer that the server
 * coroutine captures, so they stay alive for as long as run_server runs on the executor it is
 * given.
 */
#include "cli/daemon_serve.hpp"

#include "daemon/server/daemon_role.hpp"
#include "daemon/server/server.hpp"

#include <memory>

namespace zorvane::cli {

void run_daemon_serve(daemon::paths::DaemonPaths paths) {
  auto shared = std::make_shared<daemon::paths::DaemonPaths>(std::move(paths));
  daemon::server::run_daemon_role([shared](boost::asio::any_io_executor blocking) -> async::Task<void> {
    co_await daemon::server::run_server(*shared, std::move(blocking));
  });
}

}  // namespace zorvane::cli
