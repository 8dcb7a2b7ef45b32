#include "daemon/server/restore.hpp"

#include "daemon/persistence/state_file.hpp"
#include "daemon/server/worker_socket.hpp"

#include <sys/stat.h>

namespace zorvane::daemon::server {

namespace {

bool is_live(vocabulary::RuntimeState state) {
  return state == vocabulary::RuntimeState::Starting || state == vocabulary::RuntimeState::Running;
}

bool worker_socket_exists(const AgentRegistry& agents, const std::string& runtime_id) {
  const auto found = agents.find(runtime_id);
  struct stat entry;
  return found != agents.end() && ::stat(worker_socket_path(found->second).c_str(), &entry) == 0;
}

}  // namespace

async::Task<void> restore_runtimes(SharedState state) {
  std::vector<protocol::RuntimeDescriptor> descriptors;
  {
    auto runtimes = co_await state->runtimes.read();
    descriptors = runtimes->list();
  }
  AgentRegistry agents;
  {
    auto registry = co_await state->agents.read();
    agents = *registry;
  }

  for (protocol::RuntimeDescriptor& descriptor : descriptors) {
    if (!is_live(descriptor.state)) continue;
    if (descriptor.kind == vocabulary::RuntimeKind::Terminal) {
      std::shared_ptr<terminal::TerminalRuntime> runtime;
      try {
        runtime = terminal::TerminalRuntime::spawn(descriptor.runtime_id, std::filesystem::path(descriptor.cwd),
                                                   std::nullopt, kRestoredRows, kRestoredCols, state->terminal_events);
      } catch (const std::exception&) {
        // Stays listed as failed; nothing more is reported.
      }
      if (runtime) {
        auto terminals = co_await state->terminals.write();
        (*terminals)[descriptor.runtime_id] = std::move(runtime);
        descriptor.state = vocabulary::RuntimeState::Running;
        descriptor.agent.reset();
      } else {
        descriptor.state = vocabulary::RuntimeState::Failed;
      }
    } else {
      if (worker_socket_exists(agents, descriptor.runtime_id)) continue;
      descriptor.state = vocabulary::RuntimeState::Failed;
    }
    auto runtimes = co_await state->runtimes.write();
    runtimes->insert(std::move(descriptor));
  }

  auto runtimes = co_await state->runtimes.read();
  persistence::write_json_atomic(state->paths.catalog(), *runtimes);
}

}  // namespace zorvane::daemon::server
