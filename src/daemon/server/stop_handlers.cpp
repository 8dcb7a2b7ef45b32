#include "daemon/server/stop_handlers.hpp"

#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "async/blocking.hpp"
#include "daemon/catalog/process.hpp"
#include "daemon/server/diagnostics.hpp"
#include "multiplexer/terminal.hpp"
#include "util/error.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace zorvane::daemon::server {

namespace {

// Stops the target of a run; throws util::Error with the text the run's stop fails with.
async::Task<void> stop_target(const SharedState& state, const daemon_api::protocol::RunTarget& target) {
  if (const auto* process = std::get_if<daemon_api::protocol::ProcessTarget>(&target)) {
    const daemon_api::protocol::ProcessTarget identity = *process;
    try {
      auto stop = [identity] { return catalog::stop_process(identity, kStopGrace); };
      co_await async::run_blocking(state->blocking, std::move(stop));
    } catch (const std::exception& error) {
      // Whatever escapes the pool task, the standard library's errors included.
      throw util::Error(std::string("failed to join process stop: ") + error.what());
    }
  } else if (const auto* runtime = std::get_if<daemon_api::protocol::RuntimeTarget>(&target)) {
    co_await stop_runtime(state, runtime->runtime_id);
  } else {
    const multiplexer::MultiplexerTarget terminal = std::get<multiplexer::MultiplexerTarget>(target);
    auto stop = [terminal] { multiplexer::stop_with_grace(terminal, kStopGrace); };
    try {
      co_await async::run_blocking(state->blocking, std::move(stop));
    } catch (const util::Error&) {
      throw;
    } catch (const std::exception& error) {
      // Whatever else escapes the pool task, the standard library's errors included.
      throw util::Error(std::string("failed to join multiplexer stop: ") + error.what());
    }
  }
}

}  // namespace

async::Task<void> stop_terminal(SharedState state, std::shared_ptr<terminal::TerminalRuntime> terminal) {
  try {
    auto stop = [terminal] { terminal->stop(); };
    co_await async::run_blocking(state->blocking, std::move(stop));
  } catch (const std::exception&) {
    // Whatever escapes the pool task, the standard library's errors included: a group that
    // outlives its stop still ends the terminal through its Exited event.
  }
}

async::Task<bool> stop_runtime(SharedState state, std::string runtime_id) {
  // Out of the table before anything is stopped: no stream attaches to a terminal that is going
  // away, and nobody waits on the table while it goes.
  const RuntimeTable::Removed removed = co_await state->runtimes.remove(runtime_id);
  if (!removed.any()) co_return false;
  if (removed.launch) removed.launch->store(true);
  if (removed.terminal) co_await stop_terminal(state, removed.terminal);
  // A launch in progress ends its own child once it sees the flag.
  if (removed.agent_dir && !removed.launch) {
    try {
      auto stop = [dir = *removed.agent_dir] { return agent_runtime::lifecycle::stop_worker(dir, kStopGrace); };
      co_await async::run_blocking(state->blocking, std::move(stop));
    } catch (const std::exception& error) {
      // A refusal or a failed stop leaves the worker, which the status refresh drops once it no
      // longer runs; the runtime leaves the registry either way.
      report_failure(std::string("failed to stop session worker: ") + error.what());
    }
  }
  co_await removed.saves.reported();
  co_return true;
}

async::Task<bool> stop_run(SharedState state, std::string run_id) {
  const std::optional<daemon_api::protocol::RunDescriptor> run = co_await state->run_service->find(run_id);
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

async::Task<HandlerResult> handle_stop(SharedState state, daemon_api::protocol::StopRequest request) {
  try {
    bool stopped = false;
    if (const auto* runtime = std::get_if<daemon_api::protocol::StopRuntime>(&request.target)) {
      stopped = co_await stop_runtime(state, runtime->runtime_id);
    } else if (const auto* run = std::get_if<daemon_api::protocol::StopRun>(&request.target)) {
      stopped = co_await stop_run(state, run->run_id);
    } else {
      // The connection normally answers this itself; the effect is the same either way.
      state->shutdown.notify();
      stopped = true;
    }
    co_return daemon_api::protocol::ResponseBody{daemon_api::protocol::StopResponse{stopped}};
  } catch (const util::Error& error) {
    co_return EndConnection{error.what()};
  }
}

}  // namespace zorvane::daemon::server
