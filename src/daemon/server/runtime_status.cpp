#include "daemon/server/runtime_status.hpp"

#include "daemon/persistence/state_file.hpp"
#include "daemon/server/worker_socket.hpp"

#include <sys/stat.h>

namespace zorvane::daemon::server {

async::Task<void> persist_agents(SharedState state) {
  auto agents = co_await state->agents.read();
  persistence::write_json_atomic(state->paths.agents(), *agents);
}

std::vector<std::string> ended_agent_runtimes(const AgentRegistry& registry, const std::set<std::string>& launching) {
  std::vector<std::string> ended;
  for (const auto& [runtime_id, agent_dir] : registry) {
    if (launching.contains(runtime_id)) continue;
    struct stat entry;
    if (::stat(worker_socket_path(agent_dir).c_str(), &entry) != 0) ended.push_back(runtime_id);
  }
  return ended;
}

async::Task<void> refresh_runtime_status(SharedState state) {
  AgentRegistry registry;
  {
    auto agents = co_await state->agents.read();
    registry = *agents;
  }
  std::set<std::string> launching;
  {
    auto flags = co_await state->agent_stop_flags.read();
    for (const auto& entry : *flags) launching.insert(entry.first);
  }
  const std::vector<std::string> ended = ended_agent_runtimes(registry, launching);
  if (ended.empty()) co_return;

  auto agents = co_await state->agents.write();
  auto runtimes = co_await state->runtimes.write();
  for (const std::string& id : ended) {
    agents->erase(id);
    for (protocol::RuntimeDescriptor descriptor : runtimes->list()) {
      if (!descriptor.agent || descriptor.agent->session_id != id) continue;
      descriptor.agent.reset();
      descriptor.terminal_activity = vocabulary::TerminalActivity::Idle;
      runtimes->insert(std::move(descriptor));
    }
    if (std::optional<protocol::RuntimeDescriptor> runtime = runtimes->get(id)) {
      runtime->state = vocabulary::RuntimeState::Exited;
      runtimes->insert(std::move(*runtime));
    }
  }
  persistence::write_json_atomic(state->paths.agents(), *agents);
  persistence::write_json_atomic(state->paths.catalog(), *runtimes);
}

}  // namespace zorvane::daemon::server
