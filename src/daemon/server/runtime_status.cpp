#include "daemon/server/runtime_status.hpp"

#include "agent_runtime/socket_path.hpp"

#include <sys/stat.h>

namespace zorvane::daemon::server {

std::vector<std::string> ended_agent_runtimes(const AgentRegistry& registry, const std::set<std::string>& launching) {
  std::vector<std::string> ended;
  for (const auto& [runtime_id, agent_dir] : registry) {
    if (launching.contains(runtime_id)) continue;
    struct stat entry;
    if (::stat(agent_runtime::socket_path(agent_dir).c_str(), &entry) != 0) ended.push_back(runtime_id);
  }
  return ended;
}

async::Task<void> refresh_runtime_status(SharedState state) {
  const RuntimeTable::AgentSnapshot agents = co_await state->runtimes.agents();
  std::vector<std::string> ended = ended_agent_runtimes(agents.agents, agents.launching);
  if (ended.empty()) co_return;
  const RuntimeTable::Saves saves = co_await state->runtimes.end_agents(std::move(ended));
  co_await saves.written();
}

}  // namespace zorvane::daemon::server
