// The test build's provider runtimes: the scripted runtime under the name "claude".
#include "cli/commands/agent_session_worker.hpp"
#include "scripted_runtime.hpp"

namespace zorvane::cli::commands {

const agent_runtime::worker::ProviderRuntimes& worker_runtimes() { return agent_runtime::test::scripted_runtimes(); }

}  // namespace zorvane::cli::commands
