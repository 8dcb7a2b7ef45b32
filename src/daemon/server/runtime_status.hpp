#pragma once

// The pruning of agent runtimes whose session worker has gone.

#include "async/asio.hpp"
#include "daemon/server/state.hpp"

#include <set>
#include <string>
#include <vector>

namespace zorvane::daemon::server {

// The registered agent runtimes, in registry order, whose worker no longer runs
// (agent_runtime::lifecycle::worker_running), leaving out those whose launch is still in progress.
// Blocking: reads worker.json and the process table.
std::vector<std::string> ended_agent_runtimes(const AgentRegistry& registry, const std::set<std::string>& launching);

// Drops ended agent runtimes from the registry, marks their runtimes exited and clears the agent
// from terminals that showed that session, ends what is left of each worker's process group and
// removes its socket and worker.json, then saves agents.json and catalog.json. Nothing is
// written when no runtime ended. Throws util::Error with the first write error's text; the
// in-memory change stays.
async::Task<void> refresh_runtime_status(SharedState state);

}  // namespace zorvane::daemon::server
