#pragma once

#include "cli/command_line.hpp"
#include "daemon/paths/daemon_paths.hpp"

namespace zorvane::cli {

// `daemon replace`: asks the running daemon (never starts one) to hand its terminals to a new
// executable (default: this one, expecting this program's version and protocol) and prints
// "running {pid} {daemon_id}" of the new daemon. Failures end the process through exit_error.
void run_daemon_replace(const daemon::paths::DaemonPaths& paths, const DaemonReplaceArgs& args);

}  // namespace zorvane::cli
