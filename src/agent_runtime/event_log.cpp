#include "agent_runtime/event_log.hpp"

#include "async/strand.hpp"
#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/remote_file_system.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

namespace zorvane::agent_runtime {

namespace asio = boost::asio;

double wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  const auto seconds = ns / 1'000'000'000;
  const auto nanos = ns % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000;
}

namespace {

// Queued events the persister takes at once, logs in one write, then broadcasts together.
constexpr std::size_t kPersistBatch = 128;

// The WorkerEvent's members written into an open object.
void write_event(json::Writer& w, std::uint64_t seq, double server_ms, std::string_view type) {
  w.key("seq");
  w.unsigned_integer(seq);
  w.key("server_ms");
  w.number(server_ms);
  w.key("type");
  w.string(type);
  w.key("payload");
}

}  // namespace

NumberedEvent::NumberedEvent(std::uint64_t seq, RuntimeEvent event, std::uint64_t streamed_before)
    : seq_(seq), event_(std::move(event)) {
  json::Writer w;
  w.text().reserve(128);
  w.text().append(kEventFramePrefix);
  w.begin_object();
  write_event(w, seq_, event_.server_ms, event_.type);
  json::write(w, event_.payload);
  w.end_object();
  w.text().append(kEventFrameSuffix);
  frame_ = w.take();
  stream_end_ = streamed_before + frame_.size();
}

std::string_view NumberedEvent::json() const {
  const std::string_view frame = frame_;
  return frame.substr(kEventFramePrefix.size(), frame.size() - kEventFramePrefix.size() - kEventFrameSuffix.size());
}

void append_event_frame(std::string& out, const WorkerEvent& event) {
  // Written straight into `out`: a replay appends many frames to one buffer.
  json::Writer w;
  w.text().swap(out);
  w.text().append(kEventFramePrefix);
  w.begin_object();
  write_event(w, event.seq, event.server_ms, event.type);
  json::write(w, event.payload);
  w.end_object();
  w.text().append(kEventFrameSuffix);
  out = w.take();
}

bool is_event_line(std::string_view line, const WorkerEvent& event) {
  // Compared in parts: the payload may be long, and is not copied again.
  json::Writer w;
  w.begin_object();
  write_event(w, event.seq, event.server_ms, event.type);
  const std::string& head = w.text();
  const std::string& payload = event.payload.text;
  return line.size() == head.size() + payload.size() + 1 && line.starts_with(head) &&
         line.substr(head.size(), payload.size()) == payload && line.back() == '}';
}

// Unbounded, many senders, one receiver (the persister). The persister is told, through `wake`,
// when there is something to take and it has not been told since it last took.
class EventQueue {
 public:
  void push(RuntimeEvent event) {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    events_.push_back(std::move(event));
    wake(lock);
  }

  // What take() found.
  enum class Taken {
    Some,       // more are queued: take again
    All,        // the queue is empty
    Last,       // the queue is empty and the senders are gone (or finish() was asked): it takes no more
    Cancelled,  // nothing is taken, now or later
  };

  // Moves up to `most` events into `out` (emptied first).
  Taken take(std::vector<RuntimeEvent>& out, std::size_t most) {
    out.clear();
    std::lock_guard lock(mutex_);
    if (cancelled_) return Taken::Cancelled;
    const std::size_t count = std::min(most, events_.size());
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    if (!events_.empty()) return Taken::Some;
    told_ = false;
    if (!senders_gone_) return Taken::All;
    // Later publishes are dropped.
    cancelled_ = true;
    return Taken::Last;
  }

  // Sets the persister's `wake`, and calls it at once when something is there to take; nothing
  // once detached.
  void on_change(std::function<void()> wake_persister) {
    std::unique_lock lock(mutex_);
    if (detached_) return;
    wake_ = std::move(wake_persister);
    if (cancelled_ || senders_gone_ || !events_.empty()) wake(lock);
  }

  void senders_gone() {
    std::unique_lock lock(mutex_);
    senders_gone_ = true;
    wake(lock);
  }

  // Drops what is queued and refuses what comes.
  void cancel() {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    events_.clear();
    wake(lock);
  }

  // cancel(), and the persister is told nothing more: it may be gone, and its loop with it.
  void detach() {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    detached_ = true;
    events_.clear();
    dropped.swap(wake_);
  }

 private:
  // Tells the persister, outside the lock, unless it was told and has not taken since.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (!wake_ || told_) return;
    told_ = true;
    const std::function<void()> wake = wake_;
    lock.unlock();
    wake();
  }

  std::mutex mutex_;
  std::deque<RuntimeEvent> events_;  // guarded by mutex_
  bool senders_gone_ = false;        // guarded by mutex_
  bool cancelled_ = false;           // guarded by mutex_
  bool told_ = false;                // guarded by mutex_
  bool detached_ = false;            // guarded by mutex_
  std::function<void()> wake_;       // guarded by mutex_
};

struct EventPublisher::Handle {
  explicit Handle(std::shared_ptr<EventQueue> q) : queue(std::move(q)) {}
  ~Handle() { queue->senders_gone(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::shared_ptr<EventQueue> queue;
};

EventPublisher::EventPublisher(std::shared_ptr<EventQueue> queue)
    : handle_(std::make_shared<Handle>(std::move(queue))) {}

void EventPublisher::publish(std::string_view type, nlohmann::ordered_json payload) const {
  const double stamp = wall_ms();
  handle_->queue->push(RuntimeEvent{stamp, std::string(type), std::move(payload)});
}

std::pair<EventPublisher, std::shared_ptr<EventQueue>> event_channel() {
  auto queue = std::make_shared<EventQueue>();
  return {EventPublisher(queue), queue};
}

namespace {

// Its end, unless it has ended already (the writer and the persister's destruction may both end it).
void end_once(async::Watch<PersisterEnd>& end, std::optional<std::string> failure) {
  end.modify([&](PersisterEnd& value) {
    if (!value.ended) value = PersisterEnd{true, std::move(failure)};
  });
}

}  // namespace

// The persister's state, shared with the steps it posts: a step may run after the persister is gone.
struct EventPersister::Writer : std::enable_shared_from_this<Writer> {
  Writer(std::filesystem::path log_path, std::shared_ptr<EventQueue> events, EventBroadcast logged_events,
         async::Watch<PersisterEnd> end_watch, std::uint64_t first_seq)
      : log(std::move(log_path)),
        queue(std::move(events)),
        broadcast(std::move(logged_events)),
        end(std::move(end_watch)),
        next(first_seq) {}

  // On `blocking`: opens the log, picks where to write, and asks the queue to be told of events.
  void open(const asio::any_io_executor& loop, const asio::any_io_executor& blocking) {
    fd = util::UniqueFd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
      end_with(failure(util::IoError::last_os_error()));
      return;
    }
    writer = util::on_remote_file_system(fd.get()) ? async::new_strand(blocking) : async::new_strand(loop);
    queue->on_change([self = shared_from_this()] { self->post_drain(); });
  }

  void post_drain() {
    asio::post(writer, [self = shared_from_this()] { self->drain(); });
  }

  // On `writer`: logs and broadcasts what is queued.
  void drain() {
    if (ended) return;
    const EventQueue::Taken taken = queue->take(events, kPersistBatch);
    if (taken == EventQueue::Taken::Cancelled) {
      end_with(std::nullopt);
      return;
    }
    logged.clear();
    lines.clear();
    for (RuntimeEvent& event : events) {
      const std::uint64_t seq = next;
      if (next != std::numeric_limits<std::uint64_t>::max()) ++next;
      auto numbered = std::make_shared<const NumberedEvent>(seq, std::move(event), streamed);
      streamed = numbered->stream_end();
      lines.append(numbered->json());
      lines.push_back('\n');
      logged.push_back(std::move(numbered));
    }
    events.clear();
    std::optional<std::string> failed;
    const std::size_t written = append(failed);
    // Only lines written whole go out: every event a client receives is in the log.
    if (written < logged.size()) logged.resize(written);
    broadcast.send_all(logged);
    if (failed) {
      end_with(std::move(failed));
    } else if (taken == EventQueue::Taken::Last) {
      end_with(std::nullopt);
    } else if (taken == EventQueue::Taken::Some) {
      post_drain();
    }
  }

  // Writes `lines` whole; returns how many of them were written whole before a failure, which goes
  // to `failed`.
  std::size_t append(std::optional<std::string>& failed) {
    std::size_t done = 0;
    while (done < lines.size()) {
      const ssize_t count = ::write(fd.get(), lines.data() + done, lines.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        failed = failure(count < 0 ? util::IoError::last_os_error()
                                   : util::IoError(util::IoErrorKind::WriteZero, "failed to write whole buffer"));
        return static_cast<std::size_t>(
            std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(done), '\n'));
      }
      done += static_cast<std::size_t>(count);
    }
    return logged.size();
  }

  std::string failure(const util::IoError& error) const {
    return fmt::format("failed to write worker event log {}: {}", log.string(), error.what());
  }

  void end_with(std::optional<std::string> cause) {
    if (ended) return;
    ended = true;
    // Later publishes are dropped, and the queue lets go of this writer.
    queue->detach();
    fd.reset();
    end_once(end, std::move(cause));
  }

  const std::filesystem::path log;
  const std::shared_ptr<EventQueue> queue;
  const EventBroadcast broadcast;
  async::Watch<PersisterEnd> end;
  // Set by open(), before any drain.
  util::UniqueFd fd;
  asio::any_io_executor writer;
  // Touched only on `writer`.
  std::uint64_t next;
  std::uint64_t streamed = 0;
  bool ended = false;
  std::vector<RuntimeEvent> events;
  std::vector<std::shared_ptr<const NumberedEvent>> logged;
  std::string lines;
};

EventPersister::EventPersister(std::filesystem::path log, std::shared_ptr<EventQueue> queue, EventBroadcast broadcast,
                               std::uint64_t first_seq, asio::any_io_executor loop, asio::any_io_executor blocking)
    : queue_(std::move(queue)) {
  auto writer = std::make_shared<Writer>(std::move(log), queue_, std::move(broadcast), end_, first_seq);
  asio::post(blocking, [writer, loop = std::move(loop), blocking] { writer->open(loop, blocking); });
}

EventPersister::~EventPersister() {
  queue_->detach();
  end_once(end_, std::nullopt);
}

void EventPersister::cancel() { queue_->cancel(); }

void EventPersister::finish() { queue_->senders_gone(); }

async::Task<PersisterEnd> EventPersister::ended() {
  auto receiver = end_.subscribe();
  PersisterEnd end = receiver.get();
  while (!end.ended) end = co_await receiver.changed();
  co_return end;
}

}  // namespace zorvane::agent_runtime
