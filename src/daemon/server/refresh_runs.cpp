/*
 * Checks whether each active run's target still exists and drops the runs whose target is gone.
 * refresh_runs does this on each housekeeping tick, and run_target_exists also gates registration.
 */
#include "async/blocking.hpp"
#include "daemon/catalog/process.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/run_handlers.hpp"
#include "multiplexer/terminal.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::daemon::server {

async::Task<bool> run_target_exists(SharedState state, daemon_api::protocol::RunTarget target) {
  if (const auto* process = std::get_if<daemon_api::protocol::ProcessTarget>(&target)) {
    co_return catalog::process_is_alive(*process);
  }
  if (const auto* runtime = std::get_if<daemon_api::protocol::RuntimeTarget>(&target)) {
    co_return co_await state->runtimes.exists(runtime->runtime_id);
  }
  // A multiplexer check may block, so it runs on the blocking pool; process and runtime checks are
  // answered directly.
  auto check = [target = std::get<multiplexer::MultiplexerTarget>(std::move(target))] {
    return multiplexer::exists(target);
  };
  try {
    co_return co_await async::run_blocking(state->blocking, std::move(check));
  } catch (const std::exception&) {
    // Handing the check to the pool can fail in Boost or the standard library.
    co_return false;
  }
}

async::Task<void> refresh_runs(SharedState state) {
  std::vector<daemon_api::protocol::RunDescriptor> runs = co_await state->run_service->active_runs();
  std::vector<std::string> gone;
  for (daemon_api::protocol::RunDescriptor& run : runs) {
    // Targets are checked one at a time; the target is moved out because only the active run id is
    // needed afterwards.
    const bool alive = co_await run_target_exists(state, std::move(run.target));
    if (!alive) gone.push_back(std::move(run.active_run_id));
  }
  // Saves runs.json and publishes only when something was still registered.
  if (!gone.empty()) co_await state->run_service->remove_many(std::move(gone));
}

}  // namespace zorvane::daemon::server
