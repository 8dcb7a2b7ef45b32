/*
 * RunService holds the daemon's two run records. The first is the active-run registry, guarded by
 * an async read/write lock and persisted to the runs file through staged tickets. The second is
 * the SQLite run catalog, whose calls run on the blocking executor. A registry change is staged
 * under the write lock; the service releases the lock, waits for that ticket's write, then calls
 * bump. Snapshots are projected with the registry's run files so that registered local runs show
 * as running. The remote catalog task mirrors connections into the same catalog.
 */
#include "daemon/run_service/run_service.hpp"

#include "async/blocking.hpp"
#include "daemon/run_service/projection.hpp"
#include "daemon/run_service/registration.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "persistence/state_file.hpp"
#include "run_catalog/error.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <set>

namespace zorvane::daemon::run_service {

namespace asio = async::asio;
namespace fs = std::filesystem;
using daemon_api::protocol::RunDescriptor;

namespace {

// Runs a catalog operation, turning its error into util::Error with the same text.
template <class F>
auto catalog_call(F&& f) -> decltype(f()) {
  // Only CatalogError is translated; any other exception passes through unchanged.
  try {
    return f();
  } catch (const run_catalog::CatalogError& error) {
    throw util::Error(error.what());
  }
}

}  // namespace

std::unique_ptr<RunService> RunService::open(const daemon_api::paths::DaemonPaths& paths,
                                             const fs::path& default_run_dir, asio::any_io_executor blocking,
                                             run_catalog::MonitorOptions monitor_options) {
  std::optional<catalog::ActiveRunRegistry> loaded;
  try {
    // An empty result starts an empty registry. A read error aborts open with the prefixed text.
    loaded = persistence::read_json<catalog::ActiveRunRegistry>(paths.runs());
  } catch (const util::Error& error) {
    throw util::Error(std::string("failed to load run catalog: ") + error.what());
  }
  catalog::ActiveRunRegistry registry = loaded ? std::move(*loaded) : catalog::ActiveRunRegistry{};
  registry.normalize_order();

  // Opening the catalog, registering the default root and starting the monitor can throw
  // CatalogError, which is turned into util::Error here.
  return catalog_call([&] {
    std::shared_ptr<run_catalog::RunCatalog> sqlite =
        run_catalog::RunCatalog::open(paths.state_root() / "catalog.sqlite3");
    sqlite->register_local_root(default_run_dir);
    // The channel starts at the catalog's current revision. Each time the monitor calls back, its
    // copy of the channel raises the shared counter by one.
    RevisionChannel revision(sqlite->snapshot().revision);
    run_catalog::CatalogMonitor monitor = run_catalog::CatalogMonitor::start(
        sqlite, [revision](const run_catalog::CatalogSnapshot&) mutable { publish(revision); },
        std::move(monitor_options));
    return std::unique_ptr<RunService>(new RunService(paths, std::move(sqlite), std::move(revision),
                                                      std::move(blocking), std::move(registry), std::move(monitor)));
  });
}

// runs_file_ is built from paths_ and blocking_, so it relies on those members being initialised
// before it.
RunService::RunService(daemon_api::paths::DaemonPaths paths, std::shared_ptr<run_catalog::RunCatalog> catalog,
                       RevisionChannel revision, asio::any_io_executor blocking, catalog::ActiveRunRegistry registry,
                       run_catalog::CatalogMonitor monitor)
    : paths_(std::move(paths)),
      catalog_(std::move(catalog)),
      revision_(std::move(revision)),
      blocking_(std::move(blocking)),
      runs_file_(paths_.runs(), blocking_),
      registry_(std::move(registry)),
      monitor_(std::move(monitor)) {}

RunService::~RunService() = default;

template <class F>
async::Task<std::invoke_result_t<F&, run_catalog::RunCatalog&>> RunService::with_catalog(F f) {
  // The task holds its own shared_ptr to the catalog, which keeps the catalog alive for as long as
  // the blocking work runs.
  auto work = [catalog = catalog_, f = std::move(f)]() mutable { return catalog_call([&] { return f(*catalog); }); };
  co_return co_await async::run_blocking(blocking_, std::move(work));
}

void RunService::roots_changed() {
  // Monitor errors are turned into util::Error like the other catalog calls.
  catalog_call([&] { monitor_.roots_changed(); });
}

// ---- registry ----

async::Task<void> RunService::persist() {
  // The guard's scope ends before the write is awaited, so the read lock is not held across file
  // I/O. The ticket names the staged state to wait for.
  RunsFile::Ticket ticket = 0;
  {
    auto guard = co_await registry_.read();
    ticket = runs_file_.stage(*guard);
  }
  co_await runs_file_.written(ticket);
}

async::Task<std::vector<RunDescriptor>> RunService::active_runs() {
  auto guard = co_await registry_.read();
  co_return guard->list();
}

async::Task<std::optional<std::string>> RunService::active_run_file(std::string active_run_id) {
  auto guard = co_await registry_.read();
  co_return catalog::active_run_file(guard->list(), active_run_id);
}

async::Task<std::optional<RunDescriptor>> RunService::find(std::string key) {
  auto guard = co_await registry_.read();
  // The active run id is tried first. Otherwise the first listed descriptor with that run id wins,
  // so duplicate ids resolve in list order.
  if (std::optional<RunDescriptor> by_active_id = guard->get(key)) co_return by_active_id;
  for (RunDescriptor& descriptor : guard->list()) {
    if (descriptor.id == key) co_return std::move(descriptor);
  }
  co_return std::nullopt;
}

async::Task<RunDescriptor> RunService::register_run(daemon_api::protocol::RegisterRunRequest request) {
  // check_registration reads the file system before any lock is taken.
  RunDescriptor descriptor = check_registration(request);
  if (descriptor.parent_active_run_id) {
    auto guard = co_await registry_.read();
    if (!guard->get(*descriptor.parent_active_run_id)) {
      throw util::Error("parent run must be registered before its child");
    }
  }
  // Staging under the write lock means stages happen in the same order as the registry changes
  // they capture.
  RunsFile::Ticket ticket = 0;
  {
    auto guard = co_await registry_.write();
    guard->insert(descriptor);
    ticket = runs_file_.stage(*guard);
  }
  co_await runs_file_.written(ticket);
  // The revision moves only after the runs file write for this change has completed.
  bump();
  co_return descriptor;
}

async::Task<bool> RunService::unregister(std::optional<fs::path> run_file) {
  // No run file means nothing to remove. The result is false and no lock is taken.
  if (!run_file) co_return false;
  // The id is derived from the path as given, without making it canonical.
  co_return co_await remove_and_publish(daemon_api::protocol::active_run_id_for_file(*run_file));
}

async::Task<bool> RunService::remove(std::string active_run_id) {
  co_return co_await remove_and_publish(std::move(active_run_id));
}

async::Task<bool> RunService::remove_and_publish(std::string active_run_id) {
  RunsFile::Ticket ticket = 0;
  {
    auto guard = co_await registry_.write();
    // Nothing removed returns false before staging, so there is no write and no bump.
    if (!guard->remove(active_run_id)) co_return false;
    ticket = runs_file_.stage(*guard);
  }
  co_await runs_file_.written(ticket);
  bump();
  co_return true;
}

async::Task<void> RunService::remove_many(std::vector<std::string> active_run_ids) {
  if (active_run_ids.empty()) co_return;
  RunsFile::Ticket ticket = 0;
  {
    auto guard = co_await registry_.write();
    bool any = false;
    // remove stays on the left of `||`, so every id is removed even after one succeeds.
    for (const std::string& id : active_run_ids) any = guard->remove(id).has_value() || any;
    // If none of the ids was registered, nothing is written or published.
    if (!any) co_return;
    ticket = runs_file_.stage(*guard);
  }
  co_await runs_file_.written(ticket);
  bump();
}

// ---- SQLite catalog ----

async::Task<run_catalog::CatalogSnapshot> RunService::projected_snapshot() {
  // Active keys are gathered under the read lock, which is released before the blocking catalog
  // read.
  std::set<fs::path> active_keys;
  {
    auto guard = co_await registry_.read();
    for (const RunDescriptor& descriptor : guard->list()) active_keys.insert(run_file_key(descriptor.run_file));
  }
  auto take = [](run_catalog::RunCatalog& c) { return c.snapshot(); };
  run_catalog::CatalogSnapshot snapshot = co_await with_catalog(std::move(take));
  project_local_activity(snapshot, catalog_->local_source_id(), active_keys);
  // The snapshot carries the channel's revision in place of the catalog's own.
  snapshot.revision = revision_.get();
  co_return snapshot;
}

async::Task<run_catalog::CatalogSnapshot> RunService::mutate_local_root(fs::path folder, RootChange change) {
  auto work = [catalog = catalog_, folder = std::move(folder), change] {
    try {
      if (change == RootChange::Add) {
        // The answer counts what the folder holds, so scan it now rather than wait for the monitor.
        catalog->register_local_root(folder);
        catalog->scan_local();
      } else {
        catalog->unregister_local_root(folder);
      }
    } catch (const run_catalog::CatalogError& error) {
      throw util::Error(error.what());
    } catch (const util::Error&) {
      throw;
    } catch (const std::exception& error) {
      // The standard library's errors, so the task ends with a util::Error whatever happened.
      throw util::Error(std::string("run catalog task failed: ") + error.what());
    }
  };
  co_await async::run_blocking(blocking_, std::move(work));
  // After the blocking work, the monitor is told of the root change, the revision moves, and then
  // a fresh projected snapshot is taken.
  roots_changed();
  bump();
  co_return co_await projected_snapshot();
}

async::Task<fs::path> RunService::add_local_root(fs::path folder) {
  // The caller gets back whatever register_local_root returns as the root.
  auto add = [folder = std::move(folder)](run_catalog::RunCatalog& c) { return c.register_local_root(folder); };
  fs::path root = co_await with_catalog(std::move(add));
  roots_changed();
  bump();
  co_return root;
}

async::Task<std::vector<vocabulary::RunRoot>> RunService::local_roots() {
  auto take = [](run_catalog::RunCatalog& c) { return c.snapshot(); };
  const run_catalog::CatalogSnapshot snapshot = co_await with_catalog(std::move(take));
  std::vector<vocabulary::RunRoot> roots;
  for (const vocabulary::RunRoot& root : snapshot.roots) {
    // Only the local source's roots are kept, rebuilt from their source id and path.
    if (root.source_id == catalog_->local_source_id()) roots.push_back(vocabulary::RunRoot{root.source_id, root.path});
  }
  co_return roots;
}

async::Task<void> RunService::register_remote_root(std::string source_id, std::string root_path) {
  auto add = [source_id = std::move(source_id), root_path = std::move(root_path)](run_catalog::RunCatalog& c) {
    c.register_remote_root(source_id, root_path);
  };
  co_await with_catalog(std::move(add));
  bump();
}

async::Task<fs::path> RunService::resolve_run_file(std::string catalog_id) {
  auto take = [](run_catalog::RunCatalog& c) { return c.snapshot(); };
  const run_catalog::CatalogSnapshot snapshot = co_await with_catalog(std::move(take));
  // A linear search by catalog id over a full snapshot.
  auto run = std::find_if(snapshot.runs.begin(), snapshot.runs.end(),
                          [&](const run_catalog::RunSummary& r) { return r.catalog_id == catalog_id; });
  // A listed run without a run file is treated the same as one that is no longer listed.
  if (run == snapshot.runs.end() || !run->run_file) throw util::Error("run is no longer available on this machine");
  std::error_code error;
  // The file is resolved again at this point, so a manifest deleted since the catalog saw it fails
  // with the OS error text.
  fs::path canonical = fs::canonical(*run->run_file, error);
  if (error) throw util::Error("failed to resolve run manifest: " + util::os_error_text(error.value()));
  co_return canonical;
}

void RunService::spawn_remote_catalog(asio::any_io_executor executor, ConnectionLister lister) {
  // An empty function stands for no hosted-service client; the offline lister is used instead.
  if (!lister) lister = offline_lister(paths_);
  // The task gets copies of the catalog pointer and the channel, plus the auth file, so that a
  // sign-in can end a signed-out wait.
  asio::co_spawn(executor, run_remote_catalog(catalog_, revision_, blocking_, std::move(lister), {}, paths_.auth()),
                 asio::detached);
}

}  // namespace zorvane::daemon::run_service
