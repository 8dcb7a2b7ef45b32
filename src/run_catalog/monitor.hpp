#pragma once

#include "notify/watcher.hpp"
#include "run_catalog/catalog.hpp"
#include "run_catalog/records.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace zorvane::run_catalog {

// The monitor thread's name. Linux keeps 15 bytes of a thread name, so the system shows it cut
// to "zorvane-run-cat".
inline constexpr const char* kMonitorThreadName = "zorvane-run-catalog";

struct MonitorOptions {
  // Quiet time after the last signal of a burst before a pass runs.
  std::chrono::milliseconds settle{180};
  // A pass runs after this long without any signal.
  std::chrono::milliseconds idle{30'000};
  // Makes the file-system watcher; empty for inotify.
  notify::WatcherFactory watcher_factory;
  // Called on the monitor thread after every pass, published or not (diagnostics and tests).
  std::function<void()> after_pass;
};

class MonitorQueue;

// The handle of the catalog monitor: a detached thread that watches the local roots, rescans
// them when relevant changes settle, every idle period, and when told the roots changed, and
// calls back with the new snapshot after every pass that moved the revision. Dropping the
// handle stops the thread (a pass in progress finishes first; the thread is not waited for).
class CatalogMonitor {
 public:
  using Callback = std::function<void(const CatalogSnapshot&)>;

  // Throws CatalogError (Monitor) when the watcher or the thread cannot be created.
  static CatalogMonitor start(std::shared_ptr<RunCatalog> catalog, Callback callback, MonitorOptions options = {});

  CatalogMonitor(CatalogMonitor&&) noexcept = default;
  CatalogMonitor& operator=(CatalogMonitor&& other) noexcept;
  CatalogMonitor(const CatalogMonitor&) = delete;
  CatalogMonitor& operator=(const CatalogMonitor&) = delete;
  ~CatalogMonitor();

  // Asks for a rescan with fresh watches; returns at once. Throws CatalogError (Monitor) with
  // "run catalog monitor stopped" when the thread has ended.
  void roots_changed();

 private:
  explicit CatalogMonitor(std::shared_ptr<MonitorQueue> queue) : queue_(std::move(queue)) {}
  void stop() noexcept;

  std::shared_ptr<MonitorQueue> queue_;
};

// Brings the watches in line with the catalog's local roots: unwatches roots that are gone,
// watches new ones (and roots whose watch ended, e.g. after the folder was removed and made
// again). Returns the first failure, "failed to watch {}: {}", or the snapshot's error text.
std::optional<std::string> sync_monitor_watches(RunCatalog& catalog, notify::Watcher& watcher,
                                                std::set<std::filesystem::path>& watched);

}  // namespace zorvane::run_catalog
