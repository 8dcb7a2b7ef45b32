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

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane::app::agent_sessions {

inline constexpr std::size_t kHistoryLimit = 50000;
inline constexpr std::size_t kBroadcastCapacity = 16384;
inline constexpr std::size_t kCommandCapacity = 256;

// One stored event: {"seq","server_ms","type","payload"} encoded once.
class StoredEvent {
 public:
  StoredEvent(std::uint64_t seq, double server_ms, std::string_view type, std::string_view payload_json);

  std::uint64_t seq() const { return seq_; }
  // The AgentEvent's compact JSON.
  std::string_view json() const { return json_; }
  // The status word of a "session.status" event whose payload has a string "status".
  const std::optional<std::string>& status() const { return status_; }
  // A "session.status" of "closed" or "error".
  bool ends_session() const { return status_ && (*status_ == "closed" || *status_ == "error"); }

 private:
  std::uint64_t seq_;
  std::optional<std::string> status_;
  std::string json_;
};

using EventRef = std::shared_ptr<const StoredEvent>;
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

  Snapshot snapshot(std::uint64_t after) const;
  // The newest stored seq; 0 when nothing is stored.
  std::uint64_t last_sequence() const;
  // The status word of the newest "session.status" event that has one.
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
  void store(EventRef event);

  const AgentSessionInfo info_;
  const EventBroadcast broadcast_{kBroadcastCapacity};
  const CommandQueue commands_;
  mutable std::mutex mutex_;
  std::deque<EventRef> history_;  // guarded by mutex_
  std::atomic<std::uint64_t> next_seq_{1};
  std::atomic<bool> ended_{false};
};

}  // namespace zorvane::app::agent_sessions
