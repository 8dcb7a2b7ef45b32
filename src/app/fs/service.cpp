/*
 * Serves a workspace root: scans and stats run on a blocking executor when one is given and on the
 * calling coroutine otherwise, and change reports become ChangeBatch messages numbered by a rising
 * revision. Shared state, meaning the revision, one spare Listing reused between requests and a
 * map of per-path mutexes, sits behind `mutex_`. Watcher and notify events are mapped to relative
 * paths, coalesced so that paths under an added or deleted folder are dropped, restated on the
 * pool and sent as one batch through publish.
 */
#include "app/fs/service.hpp"

#include "app/fs/content.hpp"
#include "async/blocking.hpp"
#include "util/error.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace zorvane::app::fs {

FileService::FileService(std::filesystem::path root, asio::any_io_executor blocking)
    : root_(std::move(root)), disk_(root_), blocking_(std::move(blocking)) {}

template <class F>
auto FileService::on_pool(F f) const -> async::Task<std::invoke_result_t<F&>> {
  // With no blocking executor the work runs inline on the calling coroutine.
  if (!blocking_) co_return f();
  co_return co_await async::run_blocking(blocking_, std::move(f));
}

std::uint64_t FileService::revision() const {
  std::lock_guard lock(mutex_);
  return state_.revision;
}

template <class F>
auto FileService::with_listing(const std::string& client_path, const ScanOptions& options, F use) const {
  std::unique_ptr<Listing> listing;
  {
    std::lock_guard lock(mutex_);
    // The spare is taken under the lock; a request running alongside finds none and builds its own
    // listing.
    listing = std::move(state_.spare_listing);
  }
  if (!listing) listing = std::make_unique<Listing>();
  // Handed back however the scan ends, for the next request.
  auto give_back = [this](Listing* used) {
    used->clear();
    std::lock_guard lock(mutex_);
    if (!state_.spare_listing)
      state_.spare_listing.reset(used);
    else
      delete used;
  };
  // The deleter runs both on return and when the scan, sort or `use` throws.
  std::unique_ptr<Listing, decltype(give_back)> held(listing.release(), give_back);
  scan_listing(disk_, client_path, options, exclusions_, *held);
  held->sort();
  // `use` must copy out what it needs, since the listing is cleared and handed back when `held`
  // goes out of scope.
  return use(*held);
}

async::Task<std::string> FileService::snapshot_json(std::string client_path, ScanOptions options) const {
  // Normalised for the answer's path field; the lambda captures copies because it may run on
  // another thread.
  const std::string relative = normalize_relative(client_path);
  auto scan = [this, client_path, options, relative] {
    return with_listing(client_path, options,
                        [&](const Listing& listing) { return listing.tree_json(revision(), relative); });
  };
  co_return co_await on_pool(std::move(scan));
}

async::Task<FileEntry> FileService::stat(std::string client_path) const {
  auto stat = [this, client_path] { return stat_entry(disk_, client_path, exclusions_); };
  co_return co_await on_pool(std::move(stat));
}

std::vector<std::pair<std::string, std::filesystem::path>> FileService::walk_files(
    const std::string& client_path) const {
  return fs::walk_files(disk_, client_path, exclusions_);
}

StampedFiles FileService::walk_stamped_files(const std::string& client_path) const {
  return fs::walk_stamped_files(disk_, client_path, exclusions_);
}

OpenFile FileService::open_existing_file(const std::string& client_path) const {
  const std::string relative = normalize_relative(client_path);
  const char* outside = "file is outside the workspace or is not a file";
  std::optional<std::vector<std::string>> parts;
  try {
    parts = disk_.canonical_below(relative);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("file path: ") + error.what());
  }
  if (!parts) throw util::Error(outside);
  std::optional<OpenFile> file;
  try {
    file = open_regular_below(disk_, *parts);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("file path: ") + error.what());
  }
  if (!file) throw util::Error(outside);
  return std::move(*file);
}

std::filesystem::path FileService::resolve_existing_file(const std::string& client_path) const {
  return open_existing_file(client_path).canonical;
}

std::uint64_t FileService::publish_reset() { return publish(true, {}); }

std::uint64_t FileService::publish_changes(std::vector<FileChange> changes) {
  // No changes send no batch and leave the revision where it is.
  if (changes.empty()) return revision();
  return publish(false, std::move(changes));
}

std::uint64_t FileService::publish(bool reset, std::vector<FileChange> changes) {
  // A revision is taken and its batch sent in one step, so subscribers see revisions in order.
  std::lock_guard lock(mutex_);
  // Incremented and sent under one lock, so two publishers cannot send their batches out of
  // revision order.
  const std::uint64_t revision = ++state_.revision;
  batches_.send(ChangeBatch{.revision = revision, .reset = reset, .changes = std::move(changes)});
  return revision;
}

CandidateMap coalesce_candidates(const CandidateMap& candidates) {
  CandidateMap out;
  for (const auto& [path, kind] : candidates) {
    bool hidden = false;
    // Each ancestor prefix of the path is looked up among the paths kept so far; "a/b/c" checks
    // "a" then "a/b". Example: with "a" kept as Deleted, "a/x" is hidden, while an Updated "a"
    // hides nothing. An ancestor counts only if it was kept earlier in the iteration.
    for (std::size_t slash = path.find('/'); slash != std::string::npos && !hidden; slash = path.find('/', slash + 1)) {
      auto found = out.find(path.substr(0, slash));
      hidden = found != out.end() && found->second != ChangeKind::Updated;
    }
    if (!hidden) out.emplace(path, kind);
  }
  return out;
}

async::Task<std::uint64_t> FileService::publish_candidates(CandidateMap candidates) {
  if (candidates.empty()) co_return revision();
  // Coalescing runs before the hop to the pool, and the result is captured by value.
  auto build = [this, reduced = coalesce_candidates(candidates)] {
    std::vector<FileChange> changes;
    for (const auto& [path, kind] : reduced) {
      try {
        StatedEntry stated = stat_entry_with_metadata(disk_, path, exclusions_);
        std::optional<std::string> revision;
        // Only regular files get a metadata revision.
        if (S_ISREG(stated.status.st_mode)) revision = metadata_revision(stated.status);
        changes.push_back(FileChange{.path = path,
                                     .kind = kind == ChangeKind::Deleted ? ChangeKind::Added : kind,
                                     .entry = std::move(stated.entry),
                                     .revision = std::move(revision)});
      } catch (const error::Error&) {
        // Any failed stat, an excluded path's "file not found" included, is sent as a deletion.
        changes.push_back(FileChange{.path = path, .kind = ChangeKind::Deleted});
      }
    }
    return changes;
  };
  std::vector<FileChange> changes;
  try {
    changes = co_await on_pool(std::move(build));
  } catch (const std::exception&) {
    // Foreign failures of the pool task (allocation) publish nothing, as documented.
    co_return revision();
  }
  co_return publish_changes(std::move(changes));
}

async::Task<std::uint64_t> FileService::publish_watcher_events(std::vector<WatcherEvent> events) {
  CandidateMap candidates;
  for (const WatcherEvent& event : events) {
    for (const std::string& path : event.paths) {
      const std::optional<std::string> relative = relative_to_root(root_, path);
      // A later event for the same path overwrites an earlier kind; the root itself and paths that
      // give no relative path are skipped.
      if (relative && !relative->empty()) candidates[*relative] = event.kind;
    }
  }
  co_return co_await publish_candidates(std::move(candidates));
}

// Only Created and Removed keep their own kind; every other event is an update.
ChangeKind change_kind_of(notify::EventKind kind) {
  switch (kind) {
    case notify::EventKind::Created:
      return ChangeKind::Added;
    case notify::EventKind::Removed:
      return ChangeKind::Deleted;
    default:
      return ChangeKind::Updated;
  }
}

async::Task<std::uint64_t> FileService::publish_events(std::vector<notify::Event> events) {
  CandidateMap candidates;
  for (const notify::Event& event : events) {
    for (const std::filesystem::path& path : event.paths) {
      const std::optional<std::string> relative = relative_to_root(root_, path);
      if (relative && !relative->empty()) candidates[*relative] = change_kind_of(event.kind);
    }
  }
  co_return co_await publish_candidates(std::move(candidates));
}

async::Task<std::uint64_t> FileService::reconcile_mutation_paths(std::vector<std::filesystem::path> paths) {
  std::vector<notify::Event> events;
  for (std::filesystem::path& path : paths) {
    // Each path goes in as Modified, so the restat alone decides whether it is reported as
    // existing or deleted.
    events.push_back(notify::Event{.kind = notify::EventKind::Modified, .paths = {std::move(path)}});
  }
  co_return co_await publish_events(std::move(events));
}

std::shared_ptr<std::mutex> FileService::target_lock(const std::string& relative) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::weak_ptr<std::mutex>>& locks = state_.target_locks;
  // Expired slots are pruned on every call, so the map holds only paths whose mutex someone still
  // holds.
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  std::weak_ptr<std::mutex>& slot = locks[relative];
  // While any caller keeps the returned mutex, later calls for the same path get that same mutex,
  // which serialises work on one target.
  std::shared_ptr<std::mutex> held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

std::optional<notify::Event> filter_watch_event(const notify::Event& event, const std::filesystem::path& root,
                                                const WatcherExclusionPolicy& policy) {
  // Keeps only the paths inside the root, the root itself excluded, that the policy does not
  // exclude; nothing is returned when none remain.
  notify::Event kept = event;
  kept.paths.clear();
  for (const std::filesystem::path& path : event.paths) {
    const std::optional<std::string> relative = relative_to_root(root, path);
    if (relative && !relative->empty() && !policy.excludes(*relative)) kept.paths.push_back(path);
  }
  if (kept.paths.empty()) return std::nullopt;
  return kept;
}

}  // namespace zorvane::app::fs
