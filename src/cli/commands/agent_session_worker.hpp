#pragma once

#include "agent_runtime/worker/provider_runtime.hpp"

#include <string>

namespace zorvane::cli::commands {

struct AgentSessionWorkerArgs {
  std::string session_id;
  bool operator==(const AgentSessionWorkerArgs&) const = default;
};

// The provider runtimes this executable's workers can start. Defined once per executable: the
// shipped one has Claude's; the test build's has a scripted one.
const agent_runtime::worker::ProviderRuntimes& worker_runtimes();

}  // namespace zorvane::cli::commands
