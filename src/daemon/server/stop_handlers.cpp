#include "daemon/server/stop_handlers.hpp"

#include "async/blocking.hpp"
#include "daemon/catalog/process.hpp"
#include "daemon/server/diagnostics.hpp"
#include "daemon/server/runtime_handlers_catalog.hpp"
#include "daemon/server/runtime_status.hpp"
#include "util/error.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace zorvane::daemon::server {

namespace {

// Stops the target of a run; throws util::Error with the text the run's stop fails with.
async::Task<void> stop_target(const SharedState& state, const protocol::RunTarget& target) {
  if (const auto* process = std::get_if<protocol::ProcessIdentity>(&target)) {
    const protocol::ProcessIdentity identity = *process;
    try {
      auto stop = [identity] { return catalog::stop_process(identity, kStopGrace); };
      co_await async::run_blocking(state->blocking, std::move(stop));
    } catch (const std::exception& error) {
      throw util::Error(std::string("failed to join process stop: ") + error.what());
    }
  } else if (const auto* runtime = std::get_if<protocol::RuntimeTarget>(&target)) {
    co_await stop_runtime(state, runtime->runtime_id);
  } else {
    // Multiplexer control is not part of this build; the run stays registered.
    throw util::Error("multiplexer targets cannot be stopped in this build");
  }
}

}  // namespace

async::Task<void> stop_terminal(SharedState state, std::shared_ptr<terminal::TerminalRuntime> terminal) {
  try {
    auto stop = [terminal] { terminal->stop(); };
    co_await async::run_blocking(state->blocking, std::move(stop));
  } catch (const std::exception&) {
    // A group that outlives its stop still ends the terminal through its Exited event.
  }
}

async::Task<bool> stop_runtime(SharedState state, std::string runtime_id) {
  std::shared_ptr<std::atomic<bool>> launch_flag;
  {
    auto flags = co_await state->agent_stop_flags.write();
    if (auto it = flags->find(runtime_id); it != flags->end()) {
      launch_flag = std::move(it->second);
      flags->erase(it);
    }
  }
  if (launch_flag) launch_flag->store(true);

  bool terminal_stopped = false;
  {
    // Held across the stop, so no stream attaches to a terminal that is going away.
    auto terminals = co_await state->terminals.write();
    if (auto it = terminals->find(runtime_id); it != terminals->end()) {
      std::shared_ptr<terminal::TerminalRuntime> terminal = std::move(it->second);
      terminals->erase(it);
      co_await stop_terminal(state, std::move(terminal));
      terminal_stopped = true;
    }
  }

  bool agent_removed = false;
  {
    auto agents = co_await state->agents.write();
    agent_removed = agents->erase(runtime_id) > 0;
  }
  if (agent_removed) {
    // A session worker cannot be started in this build, so there is no worker to stop here;
    // the registry entry is still dropped and saved.
    try {
      co_await persist_agents(state);
    } catch (const util::Error& error) {
      report_failure(std::string("failed to save agent registry: ") + error.what());
      throw;
    }
  }

  auto catalog = co_await state->runtimes.write();
  bool relinked = false;
  for (protocol::RuntimeDescriptor descriptor : catalog->list()) {
    if (!descriptor.agent || descriptor.agent->session_id != runtime_id) continue;
    descriptor.agent.reset();
    descriptor.terminal_activity = vocabulary::TerminalActivity::Idle;
    catalog->insert(std::move(descriptor));
    relinked = true;
  }
  // The terminal's own end report may already have dropped its entry while it was stopped:
  // what was stopped decides the answer, not whether the entry is still there.
  const bool removed = catalog->remove(runtime_id).has_value();
  if (!removed && !relinked && !agent_removed && !launch_flag && !terminal_stopped) co_return false;
  save_runtime_catalog(*state, *catalog);
  co_return true;
}

async::Task<bool> stop_run(SharedState state, std::string run_id) {
  const std::optional<protocol::RunDescriptor> run = co_await state->run_service->find(run_id);
  if (!run) co_return false;
  co_await stop_target(state, run->target);
  try {
    co_await state->run_service->remove(run->active_run_id);
  } catch (const util::Error& error) {
    report_failure(std::string("failed to save run catalog: ") + error.what());
    throw;
  }
  co_return true;
}

async::Task<HandlerResult> handle_stop(SharedState state, protocol::StopRequest request) {
  try {
    bool stopped = false;
    if (const auto* runtime = std::get_if<protocol::StopRuntime>(&request.target)) {
      stopped = co_await stop_runtime(state, runtime->runtime_id);
    } else if (const auto* run = std::get_if<protocol::StopRun>(&request.target)) {
      stopped = co_await stop_run(state, run->run_id);
    } else {
      // The connection normally answers this itself; the effect is the same either way.
      state->shutdown.notify();
      stopped = true;
    }
    co_return protocol::ResponseBody{protocol::StopResponse{stopped}};
  } catch (const util::Error& error) {
    co_return EndConnection{error.what()};
  }
}

}  // namespace zorvane::daemon::server
