#include "cli/runtime_session.hpp"

#include "daemon/client/launcher.hpp"
#include "terminal_cli/attach.hpp"
#include "util/exit.hpp"

#include <cstdio>

namespace zorvane::cli {

RuntimeSession open_runtime_session(bool will_attach) {
  if (will_attach) util::or_exit([] { terminal_cli::require_not_nested(); });
  daemon::paths::DaemonPaths paths = util::or_exit([] { return daemon::paths::DaemonPaths::discover(); });
  // Every runtime command starts the daemon when none answers.
  util::or_exit([&] { daemon::client::ensure(paths); });
  daemon::client::DaemonClient client = util::or_exit([&] { return daemon::client::DaemonClient::connect(paths); });
  return RuntimeSession{std::move(paths), std::move(client)};
}

void attach_and_report(const daemon::paths::DaemonPaths& paths, std::string runtime_id, bool read_only) {
  const terminal_cli::AttachExit exit =
      util::or_exit([&] { return terminal_cli::attach_blocking(paths, std::move(runtime_id), read_only); });
  std::fputs(exit == terminal_cli::AttachExit::Detached ? "\ndetached\n" : "\nterminal session ended\n", stderr);
  std::fflush(stderr);
}

}  // namespace zorvane::cli
