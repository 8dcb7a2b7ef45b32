#pragma once

// What the commands on persistent terminals (list, terminal, attach, stop) share.

#include "daemon/client/daemon_client.hpp"
#include "daemon/paths/daemon_paths.hpp"

#include <string>

namespace zorvane::cli {

struct RuntimeSession {
  daemon::paths::DaemonPaths paths;
  daemon::client::DaemonClient client;
};

// Finds the daemon's directories, starts the daemon when none answers and connects to it. A
// command that will attach first checks that it is not running inside an attached terminal.
// Every failure ends the process through exit_error.
RuntimeSession open_runtime_session(bool will_attach);

// Attaches until the session ends and says on standard error how it ended.
void attach_and_report(const daemon::paths::DaemonPaths& paths, std::string runtime_id, bool read_only);

}  // namespace zorvane::cli
