#pragma once

// The daemon's one owner of what it knows about runs: the registry of active runs (runs.json),
// the SQLite run catalog with its monitor thread, and the published revision that clients watch.
//
// Asynchronous operations are coroutines on the daemon's executor. Every call into the SQLite
// catalog runs on the blocking executor given to `open`, so the event loop never waits for the
// database. Failures are thrown as util::Error whose text is the answer's message (catalog
// errors keep their own texts). The registry's lock is never held while the catalog is used.

#include "async/asio.hpp"
#include "async/rw_lock.hpp"
#include "daemon/catalog/active_run_registry.hpp"
#include "daemon/run_service/remote_catalog.hpp"
#include "daemon/run_service/revision.hpp"
#include "daemon_api/paths/daemon_paths.hpp"
#include "daemon_api/protocol/run.hpp"
#include "daemon_api/protocol/run_requests.hpp"
#include "persistence/state_file_writer.hpp"
#include "run_catalog/catalog.hpp"
#include "run_catalog/monitor.hpp"
#include "run_catalog/records.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zorvane::daemon::run_service {

enum class RootChange { Add, Remove };

class RunService {
 public:
  // Loads runs.json ("failed to load run catalog: {}"), normalises it, opens catalog.sqlite3 at
  // the state root, registers `default_run_dir` as a local root, starts the channel at the
  // catalog's revision and starts the monitor. Blocking: call once at start-up. Throws util::Error.
  static std::unique_ptr<RunService> open(const daemon_api::paths::DaemonPaths& paths,
                                          const std::filesystem::path& default_run_dir,
                                          async::asio::any_io_executor blocking,
                                          run_catalog::MonitorOptions monitor_options = {});

  RunService(const RunService&) = delete;
  RunService& operator=(const RunService&) = delete;
  ~RunService();

  // ---- revision channel ----
  // A receiver whose next wait returns at the next publication.
  RevisionChannel::Receiver subscribe() const { return revision_.subscribe(); }
  // Publishes a new revision (current + 1).
  void bump() { publish(revision_); }
  // The channel's current value.
  std::uint64_t revision() const { return revision_.get(); }

  // ---- registry ----
  // The registry itself, for answers that read several parts under one lock (list_runs).
  async::RwLock<catalog::ActiveRunRegistry>& registry() { return registry_; }
  // Writes runs.json as the registry is now (staged under its read lock, written on the blocking
  // pool).
  async::Task<void> persist();
  async::Task<std::vector<daemon_api::protocol::RunDescriptor>> active_runs();
  async::Task<std::optional<std::string>> active_run_file(std::string active_run_id);
  // By active run id, else the first registration (in order) whose run id is `key`.
  async::Task<std::optional<daemon_api::protocol::RunDescriptor>> find(std::string key);
  // Checks and registers a run (the caller has checked that its target is alive), saves
  // runs.json and publishes. Gives the stored descriptor.
  async::Task<daemon_api::protocol::RunDescriptor> register_run(daemon_api::protocol::RegisterRunRequest request);
  // Removes the registration of that run file; false when none (or no file given).
  async::Task<bool> unregister(std::optional<std::filesystem::path> run_file);
  async::Task<bool> remove(std::string active_run_id);
  // Removes the runs, saves runs.json and publishes, when any was registered.
  async::Task<void> remove_many(std::vector<std::string> active_run_ids);

  // ---- SQLite catalog ----
  // The catalog snapshot with local activity from the registry and the channel's revision.
  async::Task<run_catalog::CatalogSnapshot> projected_snapshot();
  // Adds a local root and scans the roots once, or removes one; tells the monitor, publishes;
  // gives the projected snapshot.
  async::Task<run_catalog::CatalogSnapshot> mutate_local_root(std::filesystem::path folder, RootChange change);
  // Adds a local root, tells the monitor, publishes; gives the canonical root.
  async::Task<std::filesystem::path> add_local_root(std::filesystem::path folder);
  // The local source's roots, oldest first.
  async::Task<std::vector<vocabulary::RunRoot>> local_roots();
  // Publishes even when the root was already registered.
  async::Task<void> register_remote_root(std::string source_id, std::string root_path);
  // The canonical run.json of a catalogued run of this machine.
  async::Task<std::filesystem::path> resolve_run_file(std::string catalog_id);

  // Starts the remote catalogue task on `executor`, detached. `lister` asks the hosted service for
  // this user's connections; without one, only the signed-out case is handled. While nobody is
  // signed in the task sleeps until auth.json changes (see remote_catalog.hpp).
  void spawn_remote_catalog(async::asio::any_io_executor executor, ConnectionLister lister = {});

  const std::shared_ptr<run_catalog::RunCatalog>& catalog() const { return catalog_; }
  const daemon_api::paths::DaemonPaths& paths() const { return paths_; }

 private:
  RunService(daemon_api::paths::DaemonPaths paths, std::shared_ptr<run_catalog::RunCatalog> catalog,
             RevisionChannel revision, async::asio::any_io_executor blocking, catalog::ActiveRunRegistry registry,
             run_catalog::CatalogMonitor monitor);

  // Removes one id; saves and publishes when it was registered.
  async::Task<bool> remove_and_publish(std::string active_run_id);
  // f(catalog) on the blocking executor; catalog errors become util::Error with their text.
  template <class F>
  async::Task<std::invoke_result_t<F&, run_catalog::RunCatalog&>> with_catalog(F f);
  void roots_changed();

  daemon_api::paths::DaemonPaths paths_;
  std::shared_ptr<run_catalog::RunCatalog> catalog_;
  RevisionChannel revision_;
  async::asio::any_io_executor blocking_;
  // runs.json: every change is staged while the registry's write lock is still held.
  using RunsFile = persistence::StateFileWriter<catalog::ActiveRunRegistry>;
  RunsFile runs_file_;
  async::RwLock<catalog::ActiveRunRegistry> registry_;
  // Last, so its thread stops first.
  run_catalog::CatalogMonitor monitor_;
};

}  // namespace zorvane::daemon::run_service
