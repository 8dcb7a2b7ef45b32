/*
 * Brings the runtime catalogue back in line with what still runs after a plain start. It reads the
 * descriptors and the agent registry once, then walks each live descriptor. Terminals get a fresh
 * shell spawned on the blocking pool and are entered again as running. Agent runtimes are kept as
 * they are only while their worker still runs. Anything that cannot be brought back is inserted
 * again as failed, and one catalogue save at the end covers every insert made along the way.
 */
#include "daemon/server/restore.hpp"

#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "async/blocking.hpp"

namespace zorvane::daemon::server {

namespace {

// Only Starting and Running count; stopped or failed descriptors are skipped and stay as they are.
bool is_live(vocabulary::RuntimeState state) {
  return state == vocabulary::RuntimeState::Starting || state == vocabulary::RuntimeState::Running;
}

// Whether the registered worker of the runtime still runs. Blocking.
bool worker_runs(const AgentRegistry& agents, const std::string& runtime_id) {
  const auto found = agents.find(runtime_id);
  return found != agents.end() && agent_runtime::lifecycle::worker_running(found->second);
}

}  // namespace

async::Task<void> restore_runtimes(SharedState state) {
  const std::vector<daemon_api::protocol::RuntimeDescriptor> descriptors = co_await state->runtimes.snapshot();
  const RuntimeTable::AgentSnapshot registry = co_await state->runtimes.agents();

  // Taken by value so each copy can be edited and then moved into the table.
  for (daemon_api::protocol::RuntimeDescriptor descriptor : descriptors) {
    if (!is_live(descriptor.state)) continue;
    if (descriptor.kind == vocabulary::RuntimeKind::Terminal) {
      std::shared_ptr<terminal::TerminalRuntime> runtime;
      try {
        const async::asio::any_io_executor loop = co_await async::asio::this_coro::executor;
        auto start = [id = descriptor.runtime_id, cwd = std::filesystem::path(descriptor.cwd),
                      events = state->terminal_events, loop] {
          return terminal::TerminalRuntime::spawn(id, cwd, std::nullopt, kRestoredRows, kRestoredCols, events, loop);
        };
        runtime = co_await async::run_blocking(state->blocking, std::move(start));
      } catch (const std::exception&) {
        // Whatever escapes the pool task, the standard library's errors included: it stays
        // listed as failed; nothing more is reported.
      }
      if (runtime) {
        descriptor.state = vocabulary::RuntimeState::Running;
        // The restarted shell is a new process, so any agent link from before is dropped.
        descriptor.agent.reset();
        // The save at the end covers this one.
        [[maybe_unused]] const RuntimeTable::Saves saves =
            co_await state->runtimes.insert_terminal(std::move(descriptor), runtime);
        continue;
      }
      descriptor.state = vocabulary::RuntimeState::Failed;
    } else {
      auto check = [agents = registry.agents, id = descriptor.runtime_id] { return worker_runs(agents, id); };
      // A worker that still runs leaves its existing entry untouched, so nothing is inserted for
      // it.
      if (co_await async::run_blocking(state->blocking, std::move(check))) continue;
      descriptor.state = vocabulary::RuntimeState::Failed;
    }
    [[maybe_unused]] const RuntimeTable::Saves saves = co_await state->runtimes.insert(std::move(descriptor));
  }

  const RuntimeTable::Saves saves = co_await state->runtimes.save_catalog();
  co_await saves.written();
}

}  // namespace zorvane::daemon::server
