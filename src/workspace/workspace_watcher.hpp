#pragma once

// When the workspace recorder rescans: notifications of the file-system notifier, collected by
// its callbacks into one queue and taken by the recorder thread.

#include "notify/watcher.hpp"
#include "util/blocking_queue.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace zorvane::workspace {

enum class WaitOutcome {
  Changed,       // something was noticed (the burst after it has been let settle and taken)
  TimedOut,      // nothing within the time-out
  Disconnected,  // notifications ended: the notifier stopped, or the source folder is not watched any more
};

class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  virtual WaitOutcome wait(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
};

// Watches the source folder recursively, leaving out the folders a recording excludes. Every
// notification, of whatever kind or place, counts as a change. Not thread-safe: one thread
// waits.
class NotifyChangeWatcher final : public ChangeWatcher {
 public:
  // Throws notify::WatchError when the notifier cannot be made or the folder cannot be watched.
  // An empty factory makes the inotify watcher.
  NotifyChangeWatcher(const std::filesystem::path& source_dir, const notify::WatcherFactory& factory);
  ~NotifyChangeWatcher() override;

  WaitOutcome wait(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) override;

 private:
  enum class Notice { Change, End };

  std::filesystem::path source_dir_;
  std::shared_ptr<util::BlockingQueue<Notice>> queue_;
  std::unique_ptr<notify::Watcher> watcher_;
  bool ended_ = false;
};

}  // namespace zorvane::workspace
