#pragma once

// Runs a sandboxed agent records in its workspace, registered with the daemon under the proxy's
// host process and the controlled agent's run, and unregistered only by the proxy that
// registered them.

#include "agent_control/proxy/nested_agents.hpp"
#include "daemon_api/protocol/run_requests.hpp"

#include <filesystem>

namespace zorvane::agent_control::proxy {

// The daemon's register_run for a run.json the agent names: its canonical host path below the
// controlled workspace, the process target of this process (start time 0) and the controlled
// agent's run as parent. A run id another run file's registration holds is refused. Throws
// util::Error: resolve_nested_run_file's texts, run::load's, "run id must not be empty", "process
// {} is not running", the daemon client's, "run id {} is already registered for another run file".
daemon_api::protocol::RegisterRunRequest agent_run_registration(const std::filesystem::path& run_file,
                                                                const AgentControlConfig& config);

// The daemon's unregister_run for a run this proxy registered (its registry holds the canonical
// run file). Throws util::Error: resolve_nested_run_file's texts, run::load's, "agent run registry is
// poisoned", "nested run is not owned by this agent capability".
daemon_api::protocol::UnregisterRunRequest agent_run_unregistration(const std::filesystem::path& run_file,
                                                                    const AgentControlConfig& config,
                                                                    RunRegistry& runs);

}  // namespace zorvane::agent_control::proxy
