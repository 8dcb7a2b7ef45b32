#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "daemon/paths/daemon_paths.hpp"
#include "daemon/protocol/status.hpp"

namespace zorvane::cli {

// The `daemon` subcommands ensure, status and stop (replace and serve have bodies of their own):
// prints the result on standard output; failures end the process through exit_error.
void run_daemon_command(const daemon::paths::DaemonPaths& paths, const DaemonArgs& args);

// "running {pid} {daemon_id}" and a line feed.
std::string running_line(std::uint32_t pid, std::string_view daemon_id);

// "running {pid} {id} ({runtime_count} runtimes; cloud {control})" and a line feed.
std::string daemon_status_line(const daemon::protocol::StatusResponse& status);

}  // namespace zorvane::cli
