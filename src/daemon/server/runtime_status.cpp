/*
 * Finds agent runtimes whose worker has stopped and retires them. ended_agent_runtimes does the
 * blocking check of each registered worker and skips sessions still being launched.
 * refresh_runtime_status snapshots the registry and runs that check on the pool only when some
 * entry is not launching. It then ends the runtimes found in the table, clears each gone worker's
 * leftovers on the pool, and finally waits for the catalogue save.
 */
#include "daemon/server/runtime_status.hpp"

#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "async/blocking.hpp"
#include "daemon/server/diagnostics.hpp"
#include "util/error.hpp"

#include <algorithm>

namespace zorvane::daemon::server {

std::vector<std::string> ended_agent_runtimes(const AgentRegistry& registry, const std::set<std::string>& launching) {
  std::vector<std::string> ended;
  for (const auto& [runtime_id, agent_dir] : registry) {
    if (launching.contains(runtime_id)) continue;
    if (!agent_runtime::lifecycle::worker_running(agent_dir)) ended.push_back(runtime_id);
  }
  return ended;
}

async::Task<void> refresh_runtime_status(SharedState state) {
  const RuntimeTable::AgentSnapshot agents = co_await state->runtimes.agents();
  // Nothing to look at: an idle daemon's tick stays on its own thread.
  const bool any_to_check = std::any_of(agents.agents.begin(), agents.agents.end(),
                                        [&](const auto& entry) { return !agents.launching.contains(entry.first); });
  // With no sessions, or only launching ones, nothing is checked and nothing is saved.
  if (!any_to_check) co_return;
  auto find = [registry = agents.agents, launching = agents.launching] {
    return ended_agent_runtimes(registry, launching);
  };
  std::vector<std::string> ended = co_await async::run_blocking(state->blocking, std::move(find));
  if (ended.empty()) co_return;
  std::vector<std::filesystem::path> gone;
  // Directories are taken from the snapshot, since end_agents below drops the entries.
  for (const std::string& id : ended) gone.push_back(agents.agents.at(id));
  const RuntimeTable::Saves saves = co_await state->runtimes.end_agents(std::move(ended));
  // Out of the table first, cleared up afterwards: what the worker left of its group ends with it.
  auto clear = [gone] {
    for (const std::filesystem::path& agent_dir : gone) {
      // Each directory is cleared on its own, so one failure is reported and the rest are still
      // cleared.
      try {
        agent_runtime::lifecycle::clear_gone_worker(agent_dir);
      } catch (const util::Error& error) {
        report_failure(std::string("failed to clear up session worker: ") + error.what());
      }
    }
  };
  co_await async::run_blocking(state->blocking, std::move(clear));
  co_await saves.written();
}

}  // namespace zorvane::daemon::server
