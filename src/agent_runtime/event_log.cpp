#include "agent_runtime/event_log.hpp"

#include "json/codec.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace zorvane::agent_runtime {

double wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return 0;
  const auto seconds = ns / 1'000'000'000;
  const auto nanos = ns % 1'000'000'000;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000;
}

namespace {

// Queued events the persister takes at once, logs one by one, then broadcasts together.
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

// Unbounded, many senders, one receiver (the persister thread).
class EventQueue {
 public:
  void push(RuntimeEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  // Moves up to `most` events, at least one, into `out` (emptied first); false once cancelled, or
  // once the senders are gone and it is empty.
  bool pop_some(std::vector<RuntimeEvent>& out, std::size_t most) {
    out.clear();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return cancelled_ || !events_.empty() || senders_gone_; });
    if (cancelled_ || events_.empty()) return false;
    const std::size_t count = std::min(most, events_.size());
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    return true;
  }

  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  void senders_gone() {
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    ready_.notify_all();
  }

  // Drops what is queued and refuses what comes.
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      events_.clear();
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RuntimeEvent> events_;  // guarded by mutex_
  bool senders_gone_ = false;        // guarded by mutex_
  bool cancelled_ = false;           // guarded by mutex_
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

EventPersister::EventPersister(std::filesystem::path log, std::shared_ptr<EventQueue> queue, EventBroadcast broadcast,
                               std::uint64_t first_seq)
    : queue_(std::move(queue)) {
  thread_ = std::thread([this, log = std::move(log), broadcast = std::move(broadcast), first_seq]() mutable {
    run(std::move(log), std::move(broadcast), first_seq);
  });
}

EventPersister::~EventPersister() {
  cancel();
  thread_.join();
}

void EventPersister::cancel() { queue_->cancel(); }

void EventPersister::finish() { queue_->senders_gone(); }

async::Task<PersisterEnd> EventPersister::ended() {
  auto receiver = end_.subscribe();
  PersisterEnd end = receiver.get();
  while (!end.ended) end = co_await receiver.changed();
  co_return end;
}

namespace {

// Writes the line (the event's JSON and a line feed) whole. Throws IoError.
void append_line(int fd, std::string_view json) {
  static const char kLineFeed = '\n';
  std::size_t done = 0;
  const std::size_t total = json.size() + 1;
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < json.size()) {
      parts[count++] = iovec{const_cast<char*>(json.data() + done), json.size() - done};
    }
    parts[count++] = iovec{const_cast<char*>(&kLineFeed), 1};
    const ssize_t written = ::writev(fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw util::IoError::last_os_error();
    }
    if (written == 0) throw util::IoError(util::IoErrorKind::WriteZero, "failed to write whole buffer");
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

void EventPersister::run(std::filesystem::path log, EventBroadcast broadcast, std::uint64_t first_seq) {
  PersisterEnd end{true, std::nullopt};
  const auto failed = [&](const util::IoError& error) {
    end.failure = fmt::format("failed to write worker event log {}: {}", log.string(), error.what());
  };
  util::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    failed(util::IoError::last_os_error());
  } else {
    std::uint64_t next = first_seq;
    std::uint64_t streamed = 0;
    std::vector<RuntimeEvent> taken;
    std::vector<std::shared_ptr<const NumberedEvent>> logged;
    while (!end.failure && queue_->pop_some(taken, kPersistBatch)) {
      // Each line is written on its own; the logged ones are then broadcast together, so clients
      // wake once for what was queued.
      for (RuntimeEvent& event : taken) {
        if (queue_->cancelled()) break;
        const std::uint64_t seq = next;
        if (next != std::numeric_limits<std::uint64_t>::max()) ++next;
        auto numbered = std::make_shared<const NumberedEvent>(seq, std::move(event), streamed);
        streamed = numbered->stream_end();
        try {
          append_line(fd.get(), numbered->json());
        } catch (const util::IoError& error) {
          failed(error);
          break;
        }
        logged.push_back(std::move(numbered));
      }
      broadcast.send_all(logged);
    }
  }
  // Later publishes are dropped.
  queue_->cancel();
  end_.send(std::move(end));
}

}  // namespace zorvane::agent_runtime
