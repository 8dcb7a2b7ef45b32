#pragma once

// A session's events: the provider runtime publishes them, one persister numbers each, appends it
// to the event log (runtime/live-events.jsonl) and only then broadcasts it, so every event a client
// receives live is already in the log. Replay sends logged events to a client.
//
// Each event is encoded once: the log line and every client's frame are the same bytes.

#include "agent_runtime/session_records.hpp"
#include "async/asio.hpp"
#include "async/broadcast.hpp"
#include "async/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::agent_runtime {

// Room of the event broadcast: a receiver further behind loses the oldest and is told so.
inline constexpr std::size_t kEventBroadcastCapacity = 65536;

// Wall-clock milliseconds since the Unix epoch with the sub-millisecond fraction kept; 0 before
// the epoch.
double wall_ms();

// An event after numbering, shared by the log write and every client.
class NumberedEvent {
 public:
  // `streamed_before`: the frame bytes of the events numbered before it since the worker started.
  NumberedEvent(std::uint64_t seq, RuntimeEvent event, std::uint64_t streamed_before = 0);

  std::uint64_t seq() const { return seq_; }
  // The frame bytes of this and every earlier event: two events tell what lies between them.
  std::uint64_t stream_end() const { return stream_end_; }
  const RuntimeEvent& event() const { return event_; }
  // The event frame: {"type":"event","event":<the WorkerEvent>} and a line feed.
  std::string_view frame() const { return frame_; }
  // The WorkerEvent's compact JSON (a log line without its line feed).
  std::string_view json() const;

 private:
  std::uint64_t seq_;
  RuntimeEvent event_;
  std::string frame_;
  std::uint64_t stream_end_ = 0;
};

using EventBroadcast = async::Broadcast<std::shared_ptr<const NumberedEvent>>;

// The frame prefix and suffix around a WorkerEvent's JSON.
inline constexpr std::string_view kEventFramePrefix = R"({"type":"event","event":)";
inline constexpr std::string_view kEventFrameSuffix = "}\n";

// Appends the event frame of a logged event to `out`.
void append_event_frame(std::string& out, const WorkerEvent& event);

// Whether `line` is the event's JSON exactly as its frame carries it (as the worker logs it), so
// that the line itself can go out between the frame prefix and suffix.
bool is_event_line(std::string_view line, const WorkerEvent& event);

class EventQueue;

// The runtime's handle for reporting events. Copies share one queue, whose order becomes the
// sequence order; the queue ends once every copy is gone and its events have been taken.
class EventPublisher {
 public:
  explicit EventPublisher(std::shared_ptr<EventQueue> queue);

  // Stamps the event with wall_ms() and queues it. Never waits, never fails: once the persister
  // has ended the event is dropped.
  void publish(std::string_view type, nlohmann::ordered_json payload) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> handle_;
};

// A publisher and the queue it feeds, for the persister.
std::pair<EventPublisher, std::shared_ptr<EventQueue>> event_channel();

// How a persister ended.
struct PersisterEnd {
  bool ended = false;
  // "failed to write worker event log {path}: {cause}" when the log could not be opened or a line
  // not written; nothing when the publishers were gone or it was cancelled.
  std::optional<std::string> failure;
  bool operator==(const PersisterEnd&) const = default;
};

// The one writer of a session's event log. It opens the log (created 0600, for appending) on
// `blocking`; then, whenever events are queued, it takes up to 128 of them, gives each the next
// sequence number (starting at `first_seq`), appends their lines in one write (no sync) and only
// then sends them on the broadcast together.
//
// It writes on `loop` (a strand of it) unless the log lies on a remote file system, and there on
// `blocking` (a strand of it). On a local file system a write without sync copies a few hundred
// bytes into the page cache and never waits on a disk, so the loop that published the events logs
// them itself once its current step is done: the events of that step go out in one write and one
// broadcast, and no other thread has to wake for them and wake the loop again (two thread
// switches for each line Claude writes). A remote file system's write may wait on its server, so
// there the writes stay off the loop. Destruction cancels it; a write already under way on
// `blocking` still ends.
class EventPersister {
 public:
  EventPersister(std::filesystem::path log, std::shared_ptr<EventQueue> queue, EventBroadcast broadcast,
                 std::uint64_t first_seq, boost::asio::any_io_executor loop, boost::asio::any_io_executor blocking);
  ~EventPersister();
  EventPersister(const EventPersister&) = delete;
  EventPersister& operator=(const EventPersister&) = delete;

  // Ends it where it is: queued events are neither logged nor broadcast.
  void cancel();
  // Ends it once what is queued now or published meanwhile is logged and broadcast, whether or
  // not publishers are left.
  void finish();
  // Completes once it has ended, with how.
  async::Task<PersisterEnd> ended();
  PersisterEnd state() const { return end_.get(); }
  // Its end as a value to wait on.
  async::Watch<PersisterEnd> end_watch() const { return end_; }

 private:
  struct Writer;

  std::shared_ptr<EventQueue> queue_;
  async::Watch<PersisterEnd> end_;
};

// The seq of the last line that reads as a WorkerEvent (not the largest); 0 when there is none or
// the log cannot be read as UTF-8 text.
std::uint64_t last_sequence(const std::filesystem::path& log);

// The number the next event of a log gets: last_sequence + 1, staying at the largest value.
std::uint64_t next_sequence(const std::filesystem::path& log);

// The largest tail a client may ask for.
inline constexpr std::uint64_t kMaxReplayTail = 100000;

// Writes logged events to `socket` as event frames: those with seq above `after`, or, when `after`
// is 0 and a tail is given, the last `tail` events (nothing is written before the whole log has
// been read and checked). Reading runs on `blocking`. Returns the seq of the last event written,
// `after` when none was (a missing log included). Throws util::Error: "failed to read worker
// event log: {}", "invalid worker event log: {}" (a line that is not a WorkerEvent, an empty line
// included; earlier frames have been written in filter mode), "worker socket write failed: {}".
async::Task<std::uint64_t> replay_events(boost::asio::local::stream_protocol::socket& socket,
                                         boost::asio::any_io_executor blocking, std::filesystem::path log,
                                         std::uint64_t after, std::optional<std::uint64_t> tail);

}  // namespace zorvane::agent_runtime
