// The provider runtimes of the shipped executable: none until a provider has one. The test build
// defines its own, so this object is not linked into it.
#include "cli/commands/agent_session_worker.hpp"

namespace zorvane::cli::commands {

const agent_runtime::worker::ProviderRuntimes& worker_runtimes() {
  static const agent_runtime::worker::ProviderRuntimes runtimes;
  return runtimes;
}

}  // namespace zorvane::cli::commands
