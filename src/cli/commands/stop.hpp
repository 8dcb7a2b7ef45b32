#pragma once

#include "daemon_api/client/daemon_client.hpp"

#include <string>

namespace zorvane::cli::commands {

struct StopArgs {
  std::string target;
  bool operator==(const StopArgs&) const = default;
};

// "stopped {short id} {title}" and a line feed. Throws on failure, with "runtime is no longer
// running" when the daemon had nothing to stop.
std::string stop_output(daemon_api::client::DaemonClient& client, const StopArgs& args);

}  // namespace zorvane::cli::commands
