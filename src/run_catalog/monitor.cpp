/*
 * Runs the catalog monitor on a detached thread that owns a MonitorState. start builds the
 * watcher, whose event handler pushes Changed into the shared queue for relevant events, and then
 * hands the state to the thread. The loop syncs the watches and runs a pass at startup, after
 * every idle period, and once a burst of signals settles; a RootsChanged in the burst also resyncs
 * the watches. The handle keeps only the queue: stopping sends Stop, and the thread closes the
 * queue when it ends, so later roots_changed calls fail.
 */
#include "run_catalog/monitor.hpp"

#include "run_catalog/event_filter.hpp"
#include "run_catalog/monitor_queue.hpp"
#include "util/error.hpp"
#include "util/thread.hpp"

#include <string>
#include <system_error>
#include <thread>

namespace zorvane::run_catalog {

namespace fs = std::filesystem;

namespace {

// Everything the thread owns.
struct MonitorState {
  std::shared_ptr<RunCatalog> catalog;
  std::unique_ptr<notify::Watcher> watcher;
  std::shared_ptr<MonitorQueue> queue;
  CatalogMonitor::Callback callback;
  MonitorOptions options;
  // The paths currently watched, kept in step by sync_monitor_watches.
  std::set<fs::path> watched;
};

// One pass, and the callback when the revision moved. Catalog failures are dropped: the next
// signal or idle period tries again.
void run_pass(MonitorState& state) {
  // If this first snapshot fails, before stays empty and any pass that succeeds calls back
  // unconditionally.
  std::optional<std::uint64_t> before;
  try {
    before = state.catalog->snapshot().revision;
  } catch (const CatalogError&) {
  }
  CatalogSnapshot after;
  try {
    state.catalog->scan_local();
    after = state.catalog->snapshot();
  } catch (const CatalogError&) {
    return;
  }
  // For example, revision 7 before and 7 after means the pass changed nothing, and no callback is
  // made.
  if (before && *before == after.revision) {
    return;
  }
  // An exception from the callback is not caught here; it ends the monitor thread in run_thread.
  state.callback(after);
}

void publish_scan(MonitorState& state) {
  run_pass(state);
  // after_pass runs even when run_pass returned early or skipped the callback.
  if (state.options.after_pass) {
    state.options.after_pass();
  }
}

void sync(MonitorState& state) {
  // A root that cannot be watched is tried again at the next synchronisation.
  (void)sync_monitor_watches(*state.catalog, *state.watcher, state.watched);
}

void monitor_loop(MonitorState& state) {
  sync(state);
  publish_scan(state);
  for (;;) {
    // An empty result is treated as an idle period: resync the watches and run a pass.
    std::optional<MonitorSignal> signal = state.queue->receive_for(state.options.idle);
    if (!signal) {
      sync(state);
      publish_scan(state);
      continue;
    }
    if (*signal == MonitorSignal::Stop) {
      return;
    }
    // Settle: a pass follows once a whole settle period passed without another signal.
    bool roots_changed = *signal == MonitorSignal::RootsChanged;
    // Each further signal restarts the settle wait, so a steady stream of events postpones the
    // pass.
    for (;;) {
      std::optional<MonitorSignal> next = state.queue->receive_for(state.options.settle);
      if (!next) {
        break;
      }
      if (*next == MonitorSignal::Stop) {
        return;
      }
      roots_changed = roots_changed || *next == MonitorSignal::RootsChanged;
    }
    if (roots_changed) {
      sync(state);
    }
    publish_scan(state);
  }
}

void run_thread(std::unique_ptr<MonitorState> state) {
  util::name_this_thread(kMonitorThreadName);
  // The queue pointer is copied out because the state, which owns the other copy, is reset before
  // the close completes the shutdown.
  std::shared_ptr<MonitorQueue> queue = state->queue;
  try {
    monitor_loop(*state);
  } catch (...) {
    // A callback that threw ends the monitor; the owner learns it from roots_changed.
  }
  // Close first, so a roots_changed() after this point fails, then release the watcher, the
  // catalog and the callback.
  queue->close();
  // Dropping the catalog pointer may close the connection if this was its last owner.
  state.reset();
}

}  // namespace

// First unwatches paths no longer wanted, then watches wanted paths that are not watched or whose
// watch has ended (watching() returns false).
std::optional<std::string> sync_monitor_watches(RunCatalog& catalog, notify::Watcher& watcher,
                                                std::set<fs::path>& watched) {
  CatalogSnapshot snapshot;
  try {
    snapshot = catalog.snapshot();
  } catch (const CatalogError& e) {
    return std::string(e.what());
  }
  std::set<fs::path> wanted;
  for (const vocabulary::RunRoot& root : snapshot.roots) {
    // Only local roots are watched; roots of remote sources are skipped.
    if (root.source_id == catalog.local_source_id()) {
      wanted.insert(fs::path(root.path));
    }
  }
  for (auto it = watched.begin(); it != watched.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    watcher.unwatch(*it);
    it = watched.erase(it);
  }
  std::optional<std::string> failure;
  for (const fs::path& path : wanted) {
    if (watched.contains(path) && watcher.watching(path)) {
      continue;
    }
    try {
      watcher.watch(path);
      watched.insert(path);
    } catch (const notify::WatchError& e) {
      // Dropped from `watched` so the next sync tries this path again.
      watched.erase(path);
      // Only the first failure is reported, but every remaining path is still attempted.
      if (!failure) {
        failure = "failed to watch " + path.string() + ": " + e.what();
      }
    }
  }
  return failure;
}

CatalogMonitor CatalogMonitor::start(std::shared_ptr<RunCatalog> catalog, Callback callback, MonitorOptions options) {
  auto queue = std::make_shared<MonitorQueue>();
  auto state = std::make_unique<MonitorState>();
  state->catalog = std::move(catalog);
  state->queue = queue;
  state->callback = std::move(callback);

  notify::Handlers handlers;
  // The handler holds its own reference to the queue, so sending stays valid for as long as the
  // watcher exists.
  handlers.on_event = [queue](const notify::Event& event) {
    if (relevant_event(event)) {
      queue->send(MonitorSignal::Changed);
    }
  };
  // Watcher errors are ignored; the idle pass still rescans.
  handlers.on_error = [](const notify::WatchError&) {};
  try {
    state->watcher = options.watcher_factory ? options.watcher_factory(std::move(handlers))
                                             : notify::make_inotify_watcher(std::move(handlers));
  } catch (const notify::WatchError& e) {
    throw CatalogError::monitor(e.what());
  }
  // options is moved only after its watcher_factory has been used.
  state->options = std::move(options);

  try {
    // The thread takes ownership of the state; it is detached, so nothing ever joins it.
    std::thread(run_thread, std::move(state)).detach();
  } catch (const std::system_error& e) {
    throw CatalogError::monitor(util::os_error_text(e.code().value()));
  }
  return CatalogMonitor(std::move(queue));
}

// Stops this handle's own thread before taking over the other's queue.
CatalogMonitor& CatalogMonitor::operator=(CatalogMonitor&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

CatalogMonitor::~CatalogMonitor() { stop(); }

void CatalogMonitor::stop() noexcept {
  if (queue_) {
    // A pass already in progress finishes before the thread sees Stop.
    queue_->send(MonitorSignal::Stop);
    queue_.reset();
  }
}

void CatalogMonitor::roots_changed() {
  // send fails once the thread has closed the queue, and the handle is empty after stop or a move.
  if (!queue_ || !queue_->send(MonitorSignal::RootsChanged)) {
    throw CatalogError::monitor("run catalog monitor stopped");
  }
}

}  // namespace zorvane::run_catalog
