#pragma once

// One live agent session as the app holds it: its summary, a bounded history of its events, a
// broadcast of new events to every open socket, and the queue of commands its worker link
// forwards. Held through a shared pointer by the registry, the link and every open socket; it
// lives as long as any of them.
//
// Each event is stored once: numbered, its JSON (an AgentEvent) encoded once, and shared by the
// history, the broadcast and every frame that carries it.
//
// Thread safety: every member function may be called from any thread. The history's lock is a
// leaf, held only to append, copy or scan; publishers never wait for a subscriber.

#include "agent_runtime/session_records.hpp"
#include "app/agent_sessions/records.hpp"
#include "async/asio.hpp"
#include "async/bounded_channel.hpp"
#include "async/broadcast.hpp"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::app::agent_sessions {

inline constexpr std::size_t kHistoryLimit = 50000;
inline constexpr std::size_t kBroadcastCapacity = 16384;
inline constexpr std::size_t kCommandCapacity = 256;

class StoredEvent;
void intrusive_ptr_add_ref(const StoredEvent* event);
void intrusive_ptr_release(const StoredEvent* event);
using EventRef = boost::intrusive_ptr<const StoredEvent>;

// One stored event: {"seq","server_ms","type","payload"} encoded once. The history keeps 50,000
// of them per session, so each is one allocation: its count of holders, its number and its JSON
// right after it.
class StoredEvent {
 public:
  static EventRef make(std::uint64_t seq, double server_ms, std::string_view type, std::string_view payload_json);

  std::uint64_t seq() const { return seq_; }
  // The AgentEvent's compact JSON.
  std::string_view json() const { return {reinterpret_cast<const char*>(this + 1), size_}; }
  // The status word of a "session.status" event whose payload has a string "status".
  std::optional<std::string> status() const;
  // A "session.status" of "closed" or "error".
  bool ends_session() const;

  StoredEvent(const StoredEvent&) = delete;
  StoredEvent& operator=(const StoredEvent&) = delete;

 private:
  StoredEvent(std::uint64_t seq, std::size_t size, std::unique_ptr<const std::string> status)
      : size_(size), seq_(seq), status_(std::move(status)) {}
  ~StoredEvent() = default;
  friend void intrusive_ptr_add_ref(const StoredEvent* event);
  friend void intrusive_ptr_release(const StoredEvent* event);

  mutable std::atomic<std::uint32_t> holders_{0};
  std::size_t size_;
  std::uint64_t seq_;
  // Only a status event with a word has one.
  std::unique_ptr<const std::string> status_;
};

using EventBroadcast = async::Broadcast<EventRef>;
using CommandQueue = async::BoundedChannel<agent_runtime::RuntimeCommand>;
using CommandReceiver = CommandQueue::Receiver;

// Appends `item`, then drops from the front while more than `limit` are held.
template <class T>
void push_bounded(std::deque<T>& queue, T item, std::size_t limit) {
  queue.push_back(std::move(item));
  while (queue.size() > limit) queue.pop_front();
}

// The retained events after a position, and whether the caller missed some (reset) or the
// history no longer starts at the first event (history_truncated).
struct Snapshot {
  std::vector<EventRef> events;
  bool reset = false;
  bool history_truncated = false;
};

// Gives each image reference ({"artifact_id": string} in the payload's "images" array) the URL
// the app serves it at. Anything else is left as it is.
void add_live_artifact_urls(nlohmann::ordered_json& payload, std::string_view session_id);

class AgentSession {
 public:
  // A session with nothing stored yet and no subscriber, and the receiving end of its commands.
  static std::pair<std::shared_ptr<AgentSession>, CommandReceiver> new_runtime(std::string id, std::string name,
                                                                               std::string provider,
                                                                               double created_at_ms);

  const AgentSessionInfo& info() const { return info_; }

  // Stores an event the app makes (the link's closing events), numbered after everything stored.
  EventRef publish(std::string_view type, const nlohmann::ordered_json& payload);
  // Stores a worker's event with its own number; nothing when the history already holds that
  // number or a later one (a replay after a reconnection).
  EventRef publish_worker(const agent_runtime::WorkerEvent& event);
  // publish_worker for each event in order; the stored ones are broadcast together, so a socket
  // wakes once for them. True when they changed the session's status word (the list shows it).
  bool publish_worker_events(std::span<const agent_runtime::WorkerEvent> events);

  Snapshot snapshot(std::uint64_t after) const;
  // The newest stored seq; 0 when nothing is stored.
  std::uint64_t last_sequence() const;
  // The status word of the newest "session.status" event that has one, kept when the history
  // drops that event.
  std::optional<std::string> current_status() const;
  // Once a "session.status" of "closed" or "error" was stored.
  bool ended() const { return ended_.load(); }

  EventBroadcast::Receiver subscribe() const { return broadcast_.subscribe(); }
  // Queues a command for the worker, waiting while the queue is full. False once the link is gone.
  async::Task<bool> put(agent_runtime::RuntimeCommand command) const;
  async::Task<bool> start_turn(std::string text, std::string message_id) const;
  async::Task<bool> resolve_permission(std::string permission_id, bool allow) const;

  AgentSession(AgentSessionInfo info, CommandQueue commands);

 private:
  // The worker's event as stored, or nothing when the history already holds its number or a later one.
  EventRef stored_worker_event(const agent_runtime::WorkerEvent& worker, std::uint64_t last);
  // True when the events changed the status word.
  bool store(std::vector<EventRef> events);

  const AgentSessionInfo info_;
  const EventBroadcast broadcast_{kBroadcastCapacity};
  const CommandQueue commands_;
  mutable std::mutex mutex_;
  std::deque<EventRef> history_;       // guarded by mutex_
  std::optional<std::string> status_;  // guarded by mutex_
  std::atomic<std::uint64_t> next_seq_{1};
  std::atomic<bool> ended_{false};
};

}  // namespace zorvane::app::agent_sessions
