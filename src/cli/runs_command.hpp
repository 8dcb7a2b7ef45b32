#pragma once

#include <string>

#include "cli/command_line.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/paths/daemon_paths.hpp"

namespace zorvane::cli {

// The `runs` command: connects to the daemon (starting one when none answers), performs the
// subcommand and prints its result; failures end the process through exit_error.
void run_runs_command(const daemon::paths::DaemonPaths& paths, const RunsArgs& args);

// The subcommand on an open connection; yields what to print. Throws util::Error (or another
// std::exception) with the text to report.
std::string runs_output(daemon::client::DaemonClient& client, const RunsArgs& args);

}  // namespace zorvane::cli
