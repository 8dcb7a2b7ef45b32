/*
 * Request handlers for the run catalogue and its roots, all delegating to the run service on the
 * shared state. Reads first refresh the runs through refresh_runs, then take either the registry
 * under its read lock or the projected snapshot; changes go through the service and answer with
 * the resulting snapshot. Each run-service error::Error becomes an error answer with a code
 * matching the request, except in list-runs, where a failed refresh ends the connection.
 */
#include "daemon/server/run_handlers.hpp"

#include "daemon/server/handlers.hpp"
#include "daemon_api/protocol/status.hpp"
#include "error/error.hpp"
#include "json/codec.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane::daemon::server {

namespace error_code = daemon_api::protocol::error_code;
using run_service::RootChange;

namespace {

daemon_api::protocol::CatalogSnapshotJson to_answer(const run_catalog::CatalogSnapshot& snapshot) {
  return daemon_api::protocol::CatalogSnapshotJson{json::to_value(snapshot)};
}

ErrorAnswer failure(std::string_view code, const error::Error& error) {
  return ErrorAnswer{std::string(code), error.what()};
}

// Shared by add and remove: the service applies the change and returns the new snapshot, and any
// error::Error is answered as an invalid run root.
async::Task<HandlerResult> mutate_run_root(SharedState state, std::filesystem::path path, RootChange change) {
  try {
    const run_catalog::CatalogSnapshot snapshot =
        co_await state->run_service->mutate_local_root(std::move(path), change);
    co_return to_answer(snapshot);
  } catch (const error::Error& error) {
    co_return failure(error_code::kInvalidRunRoot, error);
  }
}

// The projected snapshot once its revision differs from `after_revision`. The receiver is taken
// before the first look so no change made meanwhile is missed.
async::Task<run_catalog::CatalogSnapshot> watch_run_catalog(SharedState state, std::uint64_t after_revision) {
  run_service::RevisionChannel::Receiver changes = state->run_service->subscribe();
  // Each pass refreshes and reads again; while the revision still equals after_revision it waits
  // for the next change signal and loops, so a request with revision 5 returns as soon as the
  // snapshot shows any other revision.
  while (true) {
    co_await refresh_runs(state);
    run_catalog::CatalogSnapshot snapshot = co_await state->run_service->projected_snapshot();
    if (snapshot.revision != after_revision) co_return snapshot;
    co_await changes.changed();
  }
}

}  // namespace

async::Task<HandlerResult> handle_list_runs(SharedState state) {
  try {
    co_await refresh_runs(state);
  } catch (const error::Error& error) {
    co_return EndConnection{error.what()};
  }
  daemon_api::protocol::ListRunsResponse answer;
  {
    auto registry = co_await state->run_service->registry().read();
    answer.revision = registry->revision;
    answer.runs = registry->list();
    answer.history = registry->history;
  }
  co_return answer;
}

async::Task<HandlerResult> handle_get_run_catalog(SharedState state) {
  try {
    co_await refresh_runs(state);
    const run_catalog::CatalogSnapshot snapshot = co_await state->run_service->projected_snapshot();
    co_return to_answer(snapshot);
  } catch (const error::Error& error) {
    co_return failure(error_code::kRunCatalogFailed, error);
  }
}

async::Task<HandlerResult> handle_watch_run_catalog(SharedState state,
                                                    daemon_api::protocol::WatchRunCatalogRequest request) {
  try {
    const run_catalog::CatalogSnapshot snapshot = co_await watch_run_catalog(state, request.after_revision);
    co_return to_answer(snapshot);
  } catch (const error::Error& error) {
    co_return failure(error_code::kRunCatalogFailed, error);
  }
}

async::Task<HandlerResult> handle_add_run_root(SharedState state, daemon_api::protocol::AddRunRoot request) {
  co_return co_await mutate_run_root(std::move(state), std::move(request.path), RootChange::Add);
}

async::Task<HandlerResult> handle_remove_run_root(SharedState state, daemon_api::protocol::RemoveRunRoot request) {
  co_return co_await mutate_run_root(std::move(state), std::move(request.path), RootChange::Remove);
}

async::Task<HandlerResult> handle_add_remote_run_root(SharedState state,
                                                      daemon_api::protocol::RemoteRunRootRequest request) {
  // Registration and the snapshot that follows fail with different codes, so a caller can tell a
  // rejected remote root from a failed catalogue read.
  try {
    co_await state->run_service->register_remote_root(std::move(request.source_id), std::move(request.root_id));
  } catch (const error::Error& error) {
    co_return failure(error_code::kInvalidRemoteRunRoot, error);
  }
  try {
    const run_catalog::CatalogSnapshot snapshot = co_await state->run_service->projected_snapshot();
    co_return to_answer(snapshot);
  } catch (const error::Error& error) {
    co_return failure(error_code::kRunCatalogFailed, error);
  }
}

// No refresh here: only the local roots the service holds are listed.
async::Task<HandlerResult> handle_list_run_roots(SharedState state) {
  try {
    daemon_api::protocol::ListRunRootsResponse answer;
    answer.roots = co_await state->run_service->local_roots();
    co_return answer;
  } catch (const error::Error& error) {
    co_return failure(error_code::kRunCatalogFailed, error);
  }
}

}  // namespace zorvane::daemon::server
