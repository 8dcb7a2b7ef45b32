// The provider runtimes of the shipped executable. The test build defines its own, so this object
// is not linked into it.
#include "agent_runtime/claude/spawn.hpp"
#include "cli/commands/agent_session_worker.hpp"

namespace zorvane::cli::commands {

const agent_runtime::worker::ProviderRuntimes& worker_runtimes() {
  static const agent_runtime::worker::ProviderRuntimes runtimes{{"claude", agent_runtime::claude::spawn}};
  return runtimes;
}

}  // namespace zorvane::cli::commands
