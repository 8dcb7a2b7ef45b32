#pragma once

// The one file service of the web app over its workspace root: tree listings, stats, walks and
// file resolution (all confined to the root, disk.hpp), the workspace revision and the broadcast
// of change batches. Every asynchronous call runs its disk work as one task on the blocking pool;
// every failure is a util::Error whose text a client sees.
//
// Revision: 1 at construction, one step per published batch (a reset batch or a non-empty change
// batch), never reset. A revision is taken and its batch sent under one lock, so every subscriber
// sees revisions rise by one (less any it lost by lagging).
//
// Batches: a broadcast of capacity 256; a subscriber receives the batches sent after it
// subscribed, and one that falls more than 256 behind loses the oldest and is told once that it
// lagged (the realtime stream then tells its browser to reload). A batch sent with no subscriber
// is dropped; its revision is spent.
//
// The lock rule: the service owns its changing state (the revision, the spare listing, the table
// of per-file save locks), one `State` behind one mutex, taken for one step on it and never held
// across disk work or an await. The broadcast's own lock nests inside it (a send never waits). A
// file's save lock (target_lock) is held by a save across its disk work and taken with the
// service's mutex let go; the service's mutex may be taken under a save lock, never the reverse.

#include "app/fs/disk.hpp"
#include "app/fs/paths.hpp"
#include "app/fs/records.hpp"
#include "app/fs/scanner.hpp"
#include "async/asio.hpp"
#include "async/broadcast.hpp"
#include "notify/event.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::app::fs {

namespace asio = boost::asio;

using BatchReceiver = async::Broadcast<ChangeBatch>::Receiver;

// Relative paths (byte order) and what happened to them, for one publish step.
using CandidateMap = std::map<std::string, ChangeKind>;

// One notification as the file watcher reports it: a kind and absolute paths.
struct WatcherEvent {
  ChangeKind kind = ChangeKind::Updated;
  std::vector<std::string> paths;
  bool operator==(const WatcherEvent&) const = default;
  ZORVANE_RECORD(WatcherEvent, ZORVANE_FIELD(kind), ZORVANE_FIELD(paths))
  ZORVANE_RECORD_OPTIONS(.positional = false)
};

// Drops candidates below an ancestor already added or deleted (an updated one hides nothing).
CandidateMap coalesce_candidates(const CandidateMap& candidates);

// The notifier's kind as a change: creation added, removal deleted, the rest updated.
ChangeKind change_kind_of(notify::EventKind kind);

// The event with only its paths strictly inside the root that the policy keeps; nothing when
// none is left.
std::optional<notify::Event> filter_watch_event(const notify::Event& event, const std::filesystem::path& root,
                                                const WatcherExclusionPolicy& policy);

class FileService {
 public:
  static constexpr std::size_t kBatchCapacity = 256;

  // `root` is the canonical workspace root; disk work of the asynchronous calls runs on
  // `blocking` (without one, on the caller's thread: tests of the broadcast alone).
  explicit FileService(std::filesystem::path root, asio::any_io_executor blocking = {});
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const WorkspaceRoot& disk() const { return disk_; }
  const ExclusionPolicy& exclusions() const { return exclusions_; }
  const asio::any_io_executor& blocking() const { return blocking_; }

  // The tree answer: a TreeSnapshot's JSON, written straight from the sorted listing.
  async::Task<std::string> snapshot_json(std::string client_path, ScanOptions options) const;
  async::Task<FileEntry> stat(std::string client_path) const;
  // Blocking.
  std::vector<std::pair<std::string, std::filesystem::path>> walk_files(const std::string& client_path) const;
  // Blocking.
  StampedFiles walk_stamped_files(const std::string& client_path) const;
  // Blocking: the canonical path of an existing regular file inside the root. "file path: {}",
  // "file is outside the workspace or is not a file". The exclusions are not consulted.
  std::filesystem::path resolve_existing_file(const std::string& client_path) const;
  // The same, opened: the bytes read are those of the file that was checked.
  OpenFile open_existing_file(const std::string& client_path) const;
  std::uint64_t revision() const;
  BatchReceiver subscribe() const { return batches_.subscribe(); }

  // Publishes one reset batch; returns its revision.
  std::uint64_t publish_reset();
  // Publishes `changes` as one batch with the next revision and returns it; an empty list
  // publishes nothing and returns the current revision.
  std::uint64_t publish_changes(std::vector<FileChange> changes);
  // Stats the coalesced candidates and publishes at most one batch: a path that cannot be stat'ed
  // (missing, excluded) is deleted, an existing one marked deleted is added; a regular file's
  // change carries its revision. Never fails.
  async::Task<std::uint64_t> publish_candidates(CandidateMap candidates);
  // Paths outside the root and the root itself are skipped; a later kind of a path wins.
  async::Task<std::uint64_t> publish_watcher_events(std::vector<WatcherEvent> events);
  async::Task<std::uint64_t> publish_events(std::vector<notify::Event> events);
  // The current state of paths a mutation just touched (each enters as updated).
  async::Task<std::uint64_t> reconcile_mutation_paths(std::vector<std::filesystem::path> paths);

  // Held by a save from its revision check to its rename, so two saves of one file presenting one
  // token cannot both pass.
  std::shared_ptr<std::mutex> target_lock(const std::string& relative);

 private:
  std::uint64_t publish(bool reset, std::vector<FileChange> changes);
  // The sorted listing of a tree request in a spare listing's buffers, handed to `use`.
  template <class F>
  auto with_listing(const std::string& client_path, const ScanOptions& options, F use) const;

  template <class F>
  auto on_pool(F f) const -> async::Task<std::invoke_result_t<F&>>;

  struct State {
    std::uint64_t revision = 1;
    // One listing's buffers kept between tree requests (a request finding none makes its own).
    std::unique_ptr<Listing> spare_listing;
    std::map<std::string, std::weak_ptr<std::mutex>> target_locks;
  };

  const std::filesystem::path root_;
  const WorkspaceRoot disk_;
  const ExclusionPolicy exclusions_;
  const asio::any_io_executor blocking_;
  async::Broadcast<ChangeBatch> batches_{kBatchCapacity};
  mutable std::mutex mutex_;
  mutable State state_;  // guarded by mutex_
};

}  // namespace zorvane::app::fs
