#include "daemon/catalog/active_run_registry.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/run_handlers.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "daemon_api/protocol/status.hpp"
#include "error/error.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace zorvane::daemon::server {

namespace {

// The active run id an unregistration names: that of its run file, else that of the first
// registration (in order) with the run id.
async::Task<std::optional<std::string>> unregistration_key(SharedState state,
                                                           const daemon_api::protocol::UnregisterRunRequest& request) {
  if (request.run_file) co_return daemon_api::protocol::active_run_id_for_file(*request.run_file);
  auto registry = co_await state->run_service->registry().read();
  for (const daemon_api::protocol::RunDescriptor& run : registry->list()) {
    if (run.id == request.run_id) co_return run.active_run_id;
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<HandlerResult> handle_register_run(SharedState state, daemon_api::protocol::RegisterRunRequest request) {
  const std::string code(daemon_api::protocol::error_code::kInvalidRunTarget);
  const bool alive = co_await run_target_exists(state, request.target);
  if (!alive) co_return ErrorAnswer{code, "run target is not active"};
  try {
    // The service checks the run file and the parent, then registers, saves and publishes.
    daemon_api::protocol::RunDescriptor run = co_await state->run_service->register_run(std::move(request));
    state->housekeeping_work.modify([](std::uint64_t& added) { ++added; });
    co_return daemon_api::protocol::RunResponse{std::move(run)};
  } catch (const error::Error& error) {
    co_return ErrorAnswer{code, error.what()};
  }
}

async::Task<HandlerResult> handle_unregister_run(SharedState state,
                                                 daemon_api::protocol::UnregisterRunRequest request) {
  const std::optional<std::string> key = co_await unregistration_key(state, request);
  if (!key) co_return daemon_api::protocol::UnregisterRunResponse{false};
  try {
    // Saves runs.json and publishes when something was removed.
    const bool removed = co_await state->run_service->remove(*key);
    co_return daemon_api::protocol::UnregisterRunResponse{removed};
  } catch (const error::Error& error) {
    co_return EndConnection{error.what()};
  }
}

}  // namespace zorvane::daemon::server
