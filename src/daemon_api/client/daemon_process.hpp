#pragma once

#include "daemon_api/paths/daemon_paths.hpp"
#include "util/process.hpp"

#include <filesystem>

namespace zorvane::daemon_api::client {

// Starts `<executable> daemon serve` for the paths: prepares the private directories, appends
// the child's standard output and error to daemon.log (created with mode 0600; an existing log
// keeps its mode; a symbolic link there is refused, not followed), gives it the null device as
// standard input, a process group of its own and ZORVANE_DAEMON_RUNTIME_DIR / ZORVANE_DAEMON_STATE_DIR naming the two
// roots. The returned child is neither killed nor reaped when dropped. Throws util::Error:
//   "failed to prepare daemon paths: {}", "failed to open daemon log: {}",
//   "failed to clone daemon log: {}", "failed to launch daemon: {}"
util::Child start_daemon_process(const paths::DaemonPaths& paths, const std::filesystem::path& executable);

}  // namespace zorvane::daemon_api::client
