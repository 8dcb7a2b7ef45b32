#pragma once

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/status.hpp"
#include "util/error.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

namespace zorvane::daemon_api::client {

// How long a started daemon gets to answer, and how often it is asked.
struct LaunchTiming {
  std::chrono::milliseconds ready_timeout{10000};
  std::chrono::milliseconds poll_interval{40};
};

// Makes sure a daemon answers for the paths, starting one from `executable` (see
// daemon_process.hpp) when none does, and returns its status. A started daemon outlives the
// caller and is never waited for once it answered; one that has ended since is reaped here, at
// the next call, without waiting (a long-lived caller, the app, would otherwise keep a zombie for
// each daemon it restarted). Connecting and every answer awaited here are
// bounded by the ready time-out. Throws util::Error: the texts of start_daemon_process,
// "failed to inspect daemon startup: {}", "daemon did not become ready{detail}; see {log}" with
// detail "; launcher exited with {status}" when the started process ended by itself (otherwise it
// is killed and the detail is empty), or the status request's error.
protocol::StatusResponse ensure_with_executable(const paths::DaemonPaths& paths,
                                                const std::filesystem::path& executable,
                                                const LaunchTiming& timing = {});

// ensure_with_executable with the running executable ("failed to locate Zorvane executable: {}").
protocol::StatusResponse ensure(const paths::DaemonPaths& paths);

// As ensure, but returns the connection that found the daemon answering instead of its status:
// one connection for a command that talks to the daemon anyway. Its later answers are awaited
// without a deadline, as those of DaemonClient::connect.
DaemonClient ensure_connected(const paths::DaemonPaths& paths);

// No daemon answered and none was started, since find_zorvane_executable found no program: what()
// is the lookup's failure, connect_failure() why the first connection failed.
class NoDaemonProgram : public util::Error {
 public:
  NoDaemonProgram(std::string connect_failure, const std::string& lookup_failure)
      : util::Error(lookup_failure), connect_failure_(std::move(connect_failure)) {}
  const std::string& connect_failure() const { return connect_failure_; }

 private:
  std::string connect_failure_;
};

// A connected client; when no daemon answers, one is started from find_zorvane_executable (throws
// NoDaemonProgram when it finds none). Inside a sandbox (agent_control_configured) nothing is
// started: the connection is DaemonClient::connect's.
DaemonClient connect_or_start(const paths::DaemonPaths& paths);

}  // namespace zorvane::daemon_api::client
