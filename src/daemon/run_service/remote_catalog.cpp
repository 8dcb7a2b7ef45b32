/*
 * Keeps the catalog's remote sources in step with what a ConnectionLister reports.
 * run_remote_catalog loops over synchronize, which asks the lister once. On the blocking executor,
 * synchronize then either imports the connections or clears the remote sources through
 * mutate_and_publish, which publishes only when the catalog's revision moved. remote_runs turns a
 * connection's reported runs into rows under the roots already registered for that source. After a
 * failure the loop marks remote sources disconnected and waits longer; while nobody is signed in
 * it can wait on the session file's folder instead of polling.
 */
#include "daemon/run_service/remote_catalog.hpp"

#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "async/folder_entry_watch.hpp"
#include "async/sleep.hpp"
#include "run_catalog/error.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/whitespace.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdio>

namespace zorvane::daemon::run_service {

namespace asio = async::asio;
using control_plane::Connection;
using run_catalog::RunCatalog;
using run_catalog::RunRow;

namespace {

using async::sleep_for;

// mutate_and_publish on the blocking executor.
async::Task<void> publish_change(asio::any_io_executor blocking, std::shared_ptr<RunCatalog> catalog,
                                 RevisionChannel revision, std::function<void(RunCatalog&)> change) {
  // The task shares the catalog pointer and a copy of the channel. Copies share one counter, so
  // publishing from the blocking thread wakes the same receivers.
  auto work = [catalog, revision, change = std::move(change)]() mutable {
    mutate_and_publish(*catalog, revision, change);
  };
  co_await async::run_blocking(blocking, std::move(work));
}

}  // namespace

std::string remote_source_id(const Connection& connection) { return "connection:" + connection.connection_id; }

std::vector<RunRow> remote_runs(const Connection& connection, const std::set<std::string>& roots) {
  std::vector<RunRow> runs;
  if (!connection.snapshot) return runs;
  for (const control_plane::CatalogRunSummary& reported : connection.snapshot->runs) {
    // Runs with no workspace, or with a workspace that is not a registered root of this source,
    // are dropped.
    if (!reported.workspace_id || !roots.contains(*reported.workspace_id)) continue;
    std::string key(util::trim_unicode(reported.run_id));
    // The key falls back from run_id to id, and the locator falls back from catalog_id to the key.
    // For example, catalog_id "  " and run_id " r1 " give key and locator "r1".
    if (key.empty()) key = std::string(util::trim_unicode(reported.id));
    if (key.empty()) continue;
    RunRow run;
    run.locator = std::string(util::trim_unicode(reported.catalog_id));
    if (run.locator.empty()) run.locator = key;
    run.run_id = std::move(key);
    run.root_path = *reported.workspace_id;
    run.name = reported.name;
    run.group = reported.group;
    run.outcome = reported.outcome;
    run.started_at = reported.started_at;
    run.ended_at = reported.ended_at;
    // Activity is taken from the report only while the connection is connected.
    run.activity = connection.connected ? reported.activity : vocabulary::RunActivity::Unknown;
    runs.push_back(std::move(run));
  }
  return runs;
}

void import_connections(RunCatalog& catalog, const std::vector<Connection>& connections) {
  std::vector<std::string> listed;
  listed.reserve(connections.size());
  for (const Connection& connection : connections) listed.push_back(remote_source_id(connection));
  // Pruning comes first, so a source missing from the listing is gone even if a later replace
  // throws.
  catalog.retain_remote_sources(listed);
  for (const Connection& connection : connections) {
    const std::string source_id = remote_source_id(connection);
    // Roots are read per source before the replace because remote_runs keeps only the runs under
    // them.
    const std::set<std::string> roots = catalog.remote_roots(source_id);
    catalog.replace_remote_source(source_id, connection.label, connection.connected, remote_runs(connection, roots));
  }
}

void mutate_and_publish(RunCatalog& catalog, RevisionChannel& revision,
                        const std::function<void(RunCatalog&)>& change) {
  try {
    // This revision read can itself throw CatalogError, which the outer handler converts.
    const std::uint64_t before = catalog.snapshot().revision;
    std::optional<run_catalog::CatalogError> failure;
    try {
      change(catalog);
    } catch (const run_catalog::CatalogError& error) {
      failure = error;
    }
    // A failed import may still have changed the sources before the failing one.
    if (catalog.snapshot().revision != before) publish(revision);
    // The error is rethrown only after publishing, so watchers still see the changes that did
    // commit.
    if (failure) throw util::Error(failure->what());
  } catch (const run_catalog::CatalogError& error) {
    throw util::Error(error.what());
  }
}

async::Task<bool> synchronize(std::shared_ptr<RunCatalog> catalog, RevisionChannel revision,
                              asio::any_io_executor blocking, ConnectionLister lister) {
  // A lister exception leaves this coroutine before the catalog is touched.
  std::optional<std::vector<Connection>> connections = co_await lister();
  const bool signed_in = connections.has_value();
  std::function<void(RunCatalog&)> change;
  if (connections) {
    change = [listed = std::move(*connections)](RunCatalog& c) { import_connections(c, listed); };
  } else {
    change = [](RunCatalog& c) { c.clear_remote_sources(); };
  }
  co_await publish_change(blocking, std::move(catalog), std::move(revision), std::move(change));
  co_return signed_in;
}

async::Task<void> run_remote_catalog(std::shared_ptr<RunCatalog> catalog, RevisionChannel revision,
                                     asio::any_io_executor blocking, ConnectionLister lister,
                                     RemoteCatalogTiming timing, std::optional<std::filesystem::path> session_file) {
  // The folder watch is opened on the loop's own executor, captured once.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  bool signed_out_before = true;
  for (;;) {
    // Opened before the cycle looks, so a sign-in just after the look still ends the wait.
    std::optional<async::FolderEntryWatch> sign_in;
    // The flag starts true, so the first cycle also opens a watch and can wait on it.
    if (session_file && signed_out_before) {
      sign_in = async::FolderEntryWatch::open(executor, session_file->parent_path(), session_file->filename());
    }
    // The pool task may end with anything, the standard library's errors included.
    auto synchronizing = synchronize(catalog, revision, blocking, lister);
    async::Attempt<bool> synchronized = co_await async::attempt<std::exception>(std::move(synchronizing));
    // Signed out means a successful cycle that found no session. A failed cycle does not count.
    signed_out_before = synchronized && !*synchronized;
    // With no watch (no session file, or open gave nothing), a signed-out cycle falls through to
    // the ordinary sleep after success.
    if (signed_out_before && sign_in) {
      co_await sign_in->changed();
      continue;
    }
    if (synchronized) {
      co_await sleep_for(timing.after_success);
      continue;
    }
    std::fprintf(stderr, "zorvane host: remote catalog sync failed: %s\n", synchronized.failure().c_str());
    // Marking disconnected goes through the same publish path, so receivers learn of the change.
    std::function<void(RunCatalog&)> mark = [](RunCatalog& c) { c.mark_remote_sources_disconnected(); };
    auto marking = publish_change(blocking, catalog, revision, std::move(mark));
    // A failure is dropped: the next cycle reports the catalog's trouble again.
    (void)co_await async::attempt<std::exception>(std::move(marking));
    co_await sleep_for(timing.after_failure);
  }
}

ConnectionLister offline_lister(daemon_api::paths::DaemonPaths paths) {
  // Only checks whether auth.json exists. Absent means signed out. Present always throws, so each
  // signed-in cycle fails and run_remote_catalog marks the remote sources disconnected.
  return [paths = std::move(paths)]() -> async::Task<std::optional<std::vector<Connection>>> {
    std::optional<std::string> session;
    try {
      session = util::read_file_if_exists(paths.auth());
    } catch (const util::IoError& error) {
      throw util::Error(std::string("failed to read sign-in session: ") + error.what());
    }
    if (!session) co_return std::nullopt;
    throw util::Error("failed to contact control service: this daemon has no hosted-service client");
  };
}

}  // namespace zorvane::daemon::run_service
