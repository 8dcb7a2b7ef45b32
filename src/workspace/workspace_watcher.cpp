/*
 * Turns file-system notifications into WaitOutcome values for the recorder's single waiting
 * thread. The constructor installs handlers that push Change or End notices into a shared queue
 * from the notifier's thread, then starts a recursive watch that skips excluded folders. wait
 * blocks on that queue, lets a burst settle and drains it into one outcome.
 */
#include "workspace/workspace_watcher.hpp"

#include "workspace/scan.hpp"

#include <thread>

namespace zorvane::workspace {

NotifyChangeWatcher::NotifyChangeWatcher(const std::filesystem::path& source_dir, const notify::WatcherFactory& factory)
    : source_dir_(source_dir), queue_(std::make_shared<util::BlockingQueue<Notice>>()) {
  notify::Handlers handlers;
  // Callbacks run on the notifier's thread; a failed send (the queue closed) is ignored.
  handlers.on_event = [queue = queue_](const notify::Event&) { queue->send(Notice::Change); };
  handlers.on_error = [queue = queue_](const notify::WatchError&) { queue->send(Notice::Change); };
  handlers.on_end = [queue = queue_] { queue->send(Notice::End); };
  watcher_ = factory ? factory(std::move(handlers))
                     : notify::make_inotify_watcher(std::move(handlers), [](const std::filesystem::path& folder) {
                         // Each folder's last component is matched with excluded_name, so excluded
                         // folders go unwatched at any depth.
                         return excluded_name(folder.filename().string());
                       });
  watcher_->watch(source_dir_);
}

NotifyChangeWatcher::~NotifyChangeWatcher() {
  // The notifier is destroyed first, so its handlers stop before the queue is closed; they hold
  // their own reference, so the queue outlives this object.
  watcher_.reset();
  queue_->close();
}

WaitOutcome NotifyChangeWatcher::wait(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) {
  // After an End, or once the source folder itself is no longer watched, every wait returns
  // Disconnected at once.
  if (ended_ || !watcher_->watching(source_dir_)) {
    return WaitOutcome::Disconnected;
  }
  const std::optional<Notice> notice = queue_->receive_for(timeout);
  if (!notice) {
    // After a time-out the watch is checked again, so a lost watch shows as Disconnected even
    // without a notice.
    return watcher_->watching(source_dir_) ? WaitOutcome::TimedOut : WaitOutcome::Disconnected;
  }
  if (*notice == Notice::End) {
    ended_ = true;
    return WaitOutcome::Disconnected;
  }
  // The settle pause runs on every change, so a wait can last up to timeout plus settle; the
  // notices that came in meanwhile are drained below into this single Changed.
  std::this_thread::sleep_for(settle);  // let the burst settle
  for (const Notice rest : queue_->take_all()) {
    // The change is reported now; the end on the next wait.
    ended_ = ended_ || rest == Notice::End;
  }
  return WaitOutcome::Changed;
}

}  // namespace zorvane::workspace
