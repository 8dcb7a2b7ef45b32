#pragma once

// What the commands on persistent terminals (list, terminal, attach, stop) share.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"

#include <string>

namespace zorvane::cli {

struct RuntimeSession {
  daemon_api::paths::DaemonPaths paths;
  daemon_api::client::DaemonClient client;
};

// Finds the daemon's directories, starts the daemon when none answers and connects to it. A
// command that will attach first checks that it is not running inside an attached terminal.
// Every failure ends the process through exit_error.
RuntimeSession open_runtime_session(bool will_attach);

// Attaches until the session ends and says on standard error how it ended.
void attach_and_report(const daemon_api::paths::DaemonPaths& paths, std::string runtime_id, bool read_only);

}  // namespace zorvane::cli
