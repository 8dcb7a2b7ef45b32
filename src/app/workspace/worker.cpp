/*
 * Implements the watcher worker. The notifier's callbacks filter each notification and offer it to
 * a bounded ItemQueue; when the queue is full they set an overflow flag instead of waiting, and
 * on_end closes the queue. run_worker's thread takes the first item, collects more until a window
 * measured from that item ends, and then writes one line. That line is a reset when the flag was
 * set or the batch holds an error or a non-UTF-8 path, and the events otherwise.
 */
#include "app/workspace/worker.hpp"

#include "json/codec.hpp"
#include "utf8/utf8.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zorvane::app::workspace {

namespace {

// A notification that survived the filter, or the text of a notifier error.
struct Item {
  // An empty `event` marks an error item whose text is in `error`; batch_message turns such an
  // item into a reset.
  std::optional<notify::Event> event;
  std::string error;
};

// Bounded, many senders, one receiver; never blocks a sender.
class ItemQueue {
 public:
  explicit ItemQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Offer { Accepted, Full, Closed };
  // When the queue is full the item is dropped and Full is returned; the caller records the loss
  // rather than waiting.
  Offer offer(Item item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Offer::Closed;
      if (items_.size() >= capacity_) return Offer::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return Offer::Accepted;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next item; nothing when the deadline passed, or (`closed` set) when the queue closed.
  std::optional<Item> take(std::optional<std::chrono::steady_clock::time_point> deadline, bool& closed) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || closed_; };
    if (deadline) {
      ready_.wait_until(lock, *deadline, ready);
    } else {
      ready_.wait(lock, ready);
    }
    // Items queued before close are still handed out, and `closed` is reported only once none are
    // left. When the deadline passes while the queue is open, `closed` is set to false.
    if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    closed = closed_;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  const std::size_t capacity_;
  bool closed_ = false;
};

void write_message(int fd, const WorkerMessage& message) {
  std::string line = json::to_compact(message);
  line += '\n';
  util::write_all(fd, line);
}

std::optional<WorkerMessage> batch_message(const std::vector<Item>& batch) {
  // One error item voids the whole batch: the first error's text becomes a single reset line and
  // no events are sent.
  for (const Item& item : batch) {
    if (!item.event) return WorkerMessage(worker_message::Reset{item.error});
  }
  worker_message::Events events;
  for (const Item& item : batch) {
    WatcherEvent event{.kind = change_kind_of(item.event->kind)};
    for (const std::filesystem::path& path : item.event->paths) {
      // One bad name must not end the watch: the supervisor rescans instead.
      if (!utf8::is_valid(path.native())) {
        return WorkerMessage(worker_message::Reset{"path contains invalid UTF-8 characters"});
      }
      event.paths.push_back(path.native());
    }
    events.events.push_back(std::move(event));
  }
  return WorkerMessage(std::move(events));
}

}  // namespace

// A byte, end of file and a read error all end the read, and each leads to exit status 0. _Exit
// runs no destructors or atexit handlers.
void exit_when_parent_closes_stdin() {
  try {
    std::thread([] {
      char byte;
      [[maybe_unused]] const ssize_t got = ::read(0, &byte, 1);
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error& error) {
    throw util::Error(std::string("failed to start the standard input thread: ") + error.what());
  }
}

void run_worker(const std::filesystem::path& root, const WorkerOptions& options) {
  // The queue and the flag are held through shared pointers, so they stay valid for as long as the
  // copied handlers do.
  auto queue = std::make_shared<ItemQueue>(options.queue_capacity);
  auto overflowed = std::make_shared<std::atomic<bool>>(false);
  const WatcherExclusionPolicy policy;

  auto offer = [queue, overflowed](Item item) {
    if (queue->offer(std::move(item)) == ItemQueue::Offer::Full) overflowed->store(true);
  };
  notify::Handlers handlers;
  handlers.on_event = [offer, root, policy](const notify::Event& event) {
    // A rescan notification means the notifier lost events, so it is queued as an error item and
    // its batch becomes a reset.
    if (event.kind == notify::EventKind::Rescan) {
      offer(Item{std::nullopt, "event queue overflow"});
      return;
    }
    if (std::optional<notify::Event> kept = filter_watch_event(event, root, policy)) {
      offer(Item{std::move(kept), {}});
    }
  };
  handlers.on_error = [offer](const notify::WatchError& error) { offer(Item{std::nullopt, error.what()}); };
  handlers.on_end = [queue] { queue->close(); };
  // Excluded folders get no watch at all, so a node_modules cannot use up the limit.
  notify::FolderFilter skip = [root, policy](const std::filesystem::path& folder) {
    const std::optional<std::string> relative = relative_to_root(root, folder);
    // The root itself (an empty relative path) and folders outside the root are never skipped.
    return relative && !relative->empty() && policy.excludes(*relative);
  };

  std::unique_ptr<notify::Watcher> watcher;
  try {
    watcher = options.make_watcher ? options.make_watcher(std::move(handlers), std::move(skip))
                                   : notify::make_inotify_watcher(std::move(handlers), std::move(skip));
    watcher->watch(root);
  } catch (const notify::WatchError& error) {
    // Retry is false only when the OS watch limit is reached. The watcher is dropped before the
    // failed line is written.
    const bool limit = error.limit_reached();
    std::string text = limit ? "OS file watch limit reached." : error.what();
    text += " about " + root.string();
    watcher.reset();
    write_message(options.output_fd, worker_message::Failed{text, !limit});
    return;
  }
  write_message(options.output_fd, worker_message::Ready{});

  while (true) {
    bool closed = false;
    std::optional<Item> first = queue->take(std::nullopt, closed);
    if (!first) {
      write_message(options.output_fd, worker_message::Reset{"watcher event channel closed"});
      throw util::Error("watcher event channel closed");
    }
    std::vector<Item> batch;
    batch.push_back(std::move(*first));
    // The window is fixed from the first item. With 75 ms, items taken in the 75 ms after it join
    // this batch, and later ones start the next batch.
    const auto end = std::chrono::steady_clock::now() + options.window;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<Item> next = queue->take(end, closed);
      if (next) {
        batch.push_back(std::move(*next));
      } else if (closed) {
        write_message(options.output_fd, worker_message::Reset{"watcher event channel closed"});
        throw util::Error("watcher event channel closed");
      }
    }
    // exchange clears the flag as it reads it. A refused offer means the batch is incomplete, so
    // the batch is discarded and only a reset is written.
    if (overflowed->exchange(false)) {
      write_message(options.output_fd, worker_message::Reset{"event queue overflow"});
      continue;
    }
    if (std::optional<WorkerMessage> message = batch_message(batch)) write_message(options.output_fd, *message);
  }
}

}  // namespace zorvane::app::workspace
