/*
 * Shared setup for the persistent-terminal commands. open_runtime_session returns the directories
 * together with a connected client, and attach_and_report runs an attached session to its end.
 * Both exit the process on failure.
 */
#include "cli/runtime_session.hpp"

#include "daemon_api/client/launcher.hpp"
#include "terminal_cli/attach.hpp"
#include "util/exit.hpp"

#include <cstdio>

namespace zorvane::cli {

RuntimeSession open_runtime_session(bool will_attach) {
  if (will_attach) util::or_exit([] { terminal_cli::require_not_nested(); });
  daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  // Every runtime command starts the daemon when none answers, and goes on on the connection
  // that found it.
  daemon_api::client::DaemonClient client = util::or_exit([&] { return daemon_api::client::ensure_connected(paths); });
  return RuntimeSession{std::move(paths), std::move(client)};
}

void attach_and_report(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only) {
  const terminal_cli::AttachExit exit =
      util::or_exit([&] { return terminal_cli::attach_blocking(paths, std::move(runtime_id), read_only); });
  // The leading line feed puts the report on a line of its own after the session's output.
  std::fputs(exit == terminal_cli::AttachExit::Detached ? "\ndetached\n" : "\nterminal session ended\n", stderr);
  std::fflush(stderr);
}

}  // namespace zorvane::cli
