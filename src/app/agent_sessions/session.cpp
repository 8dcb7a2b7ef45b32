/*
 * Builds each event once, as a single allocation holding its count of holders, its number, its
 * status word and its JSON, shared by intrusive pointer. An AgentSession appends events under its
 * mutex to a history capped at kHistoryLimit, tracks the newest status word and whether the
 * session ended, then broadcasts them outside the lock. Worker events keep the worker's number and
 * raise next_seq_ past it, so events the app publishes are numbered after them. Commands go
 * through a bounded queue whose receiver is handed out at creation.
 */
#include "app/agent_sessions/session.hpp"

#include "agent_runtime/event_log.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace zorvane::app::agent_sessions {

namespace {

std::optional<std::string> status_word(std::string_view type, std::string_view payload_json) {
  if (type != "session.status") return std::nullopt;
  // Parsed without exceptions: text that is not JSON yields a discarded value, which is not an
  // object, so it gives no status.
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find("status");
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string payload_text(const nlohmann::ordered_json& payload) {
  json::Writer writer;
  json::write(writer, payload);
  return writer.take();
}

}  // namespace

EventRef StoredEvent::make(std::uint64_t seq, double server_ms, std::string_view type, std::string_view payload_json) {
  std::optional<std::string> status = status_word(type, payload_json);
  json::Writer writer;
  writer.begin_object();
  writer.key("seq");
  writer.unsigned_integer(seq);
  writer.key("server_ms");
  writer.number(server_ms);
  writer.key("type");
  writer.string(type);
  writer.key("payload");
  writer.null();
  std::string_view head = writer.text();
  // The payload is already compact JSON: it takes the place of the null, then the object closes.
  head.remove_suffix(4);
  // One byte more for the closing brace: a head of 40 bytes and a payload of 2 give size 43, and
  // text[42] closes the object. The payload is spliced in unchecked, so it must already be a
  // complete JSON value.
  const std::size_t size = head.size() + payload_json.size() + 1;
  // The text sits right after the object, where json() reads it as this + 1; it is freed with the
  // matching operator delete in intrusive_ptr_release.
  void* memory = ::operator new(sizeof(StoredEvent) + size);
  char* text = static_cast<char*>(memory) + sizeof(StoredEvent);
  std::memcpy(text, head.data(), head.size());
  std::memcpy(text + head.size(), payload_json.data(), payload_json.size());
  text[size - 1] = '}';
  auto* event =
      new (memory) StoredEvent(seq, size, status ? std::make_unique<const std::string>(std::move(*status)) : nullptr);
  return EventRef(event);
}

std::optional<std::string> StoredEvent::status() const {
  if (!status_) return std::nullopt;
  return *status_;
}

bool StoredEvent::ends_session() const { return status_ && (*status_ == "closed" || *status_ == "error"); }

void intrusive_ptr_add_ref(const StoredEvent* event) { event->holders_.fetch_add(1, std::memory_order_relaxed); }

void intrusive_ptr_release(const StoredEvent* event) {
  // Only the holder that takes the count from 1 to 0 destroys and frees the event; acq_rel orders
  // every other holder's use before that.
  if (event->holders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  event->~StoredEvent();
  ::operator delete(const_cast<StoredEvent*>(event));
}

void add_live_artifact_urls(nlohmann::ordered_json& payload, std::string_view session_id) {
  if (!payload.is_object()) return;
  const auto images = payload.find("images");
  if (images == payload.end() || !images->is_array()) return;
  for (auto& image : *images) {
    if (!image.is_object()) continue;
    const auto id = image.find("artifact_id");
    if (id == image.end() || !id->is_string()) continue;
    image["url"] = live_artifact_url(session_id, id->get_ref<const std::string&>());
  }
}

AgentSession::AgentSession(AgentSessionInfo info, CommandQueue commands)
    : info_(std::move(info)), commands_(std::move(commands)) {}

std::pair<std::shared_ptr<AgentSession>, CommandReceiver> AgentSession::new_runtime(std::string id, std::string name,
                                                                                    std::string provider,
                                                                                    double created_at_ms) {
  // The receiver is taken before the queue moves into the session, so the caller gets the
  // receiving end while the session keeps the sending side.
  CommandQueue commands(kCommandCapacity);
  CommandReceiver receiver = commands.receiver();
  auto session = std::make_shared<AgentSession>(
      ready_info(std::move(id), std::move(name), std::move(provider), created_at_ms), std::move(commands));
  return {std::move(session), std::move(receiver)};
}

bool AgentSession::store(std::vector<EventRef> events) {
  // An empty batch takes no lock, broadcasts nothing and reports no status change.
  if (events.empty()) return false;
  for (const EventRef& event : events) {
    if (event->ends_session()) ended_.store(true);
  }
  bool status_changed = false;
  {
    std::lock_guard lock(mutex_);
    for (const EventRef& event : events) {
      // A repeated word is no change: "running" after "running" leaves status_changed false.
      if (std::optional<std::string> status = event->status(); status && status != status_) {
        status_ = std::move(status);
        status_changed = true;
      }
      push_bounded(history_, event, kHistoryLimit);
    }
  }
  // Sent after the lock is released, so the history already holds these events when any subscriber
  // receives them.
  broadcast_.send_all(events);
  return status_changed;
}

EventRef AgentSession::publish(std::string_view type, const nlohmann::ordered_json& payload) {
  const double now = agent_runtime::wall_ms();
  const std::uint64_t seq = next_seq_.fetch_add(1);
  EventRef event = StoredEvent::make(seq, now, type, payload_text(payload));
  store({event});
  return event;
}

EventRef AgentSession::stored_worker_event(const agent_runtime::WorkerEvent& worker, std::uint64_t last) {
  // last 0 means nothing is stored, so any number is taken; with last 7, a worker seq of 7 gives
  // nothing and 8 is stored.
  if (last != 0 && last >= worker.seq) return nullptr;
  const std::uint64_t next = worker.seq == std::numeric_limits<std::uint64_t>::max() ? worker.seq : worker.seq + 1;
  std::uint64_t seen = next_seq_.load();
  // Moves next_seq_ only upward: a failed exchange reloads seen, and the loop ends once next_seq_
  // is next or more, whoever set it.
  while (seen < next && !next_seq_.compare_exchange_weak(seen, next)) {
  }
  const std::string& payload = worker.payload.text;
  // Parsed only when it may hold image references.
  if (payload.find("\"images\"") != std::string::npos) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (!value.is_discarded()) {
      add_live_artifact_urls(value, info_.id);
      return StoredEvent::make(worker.seq, worker.server_ms, worker.type, payload_text(value));
    }
  }
  return StoredEvent::make(worker.seq, worker.server_ms, worker.type, payload);
}

EventRef AgentSession::publish_worker(const agent_runtime::WorkerEvent& worker) {
  // Only the session's link publishes, one event at a time: the check and the append cannot be
  // overtaken, so the event is built outside the lock.
  EventRef event = stored_worker_event(worker, last_sequence());
  if (event) store({event});
  return event;
}

bool AgentSession::publish_worker_events(std::span<const agent_runtime::WorkerEvent> events) {
  std::vector<EventRef> stored;
  stored.reserve(events.size());
  std::uint64_t last = last_sequence();
  for (const agent_runtime::WorkerEvent& worker : events) {
    EventRef event = stored_worker_event(worker, last);
    if (!event) continue;
    // last moves with each stored event, so a number repeated within the batch is dropped too:
    // after last 4, seqs 5, 5, 6 store 5 and 6.
    last = event->seq();
    stored.push_back(std::move(event));
  }
  return store(std::move(stored));
}

Snapshot AgentSession::snapshot(std::uint64_t after) const {
  Snapshot snapshot;
  std::lock_guard lock(mutex_);
  const std::uint64_t oldest = history_.empty() ? 0 : history_.front()->seq();
  const std::uint64_t next = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
  std::uint64_t position = after;
  // A gap between the caller's position and the oldest retained event gives the whole history
  // instead: with 101 to 50100 kept, after 50 makes next 51 < 101, so reset and all events; after
  // 100 makes 101, no reset, events from 101.
  if (after != 0 && next < oldest) {
    snapshot.reset = true;
    position = 0;
  }
  snapshot.history_truncated = oldest > 1;
  // The history is in seq order.
  const auto first = std::upper_bound(history_.begin(), history_.end(), position,
                                      [](std::uint64_t seq, const EventRef& event) { return seq < event->seq(); });
  snapshot.events.assign(first, history_.end());
  return snapshot;
}

std::uint64_t AgentSession::last_sequence() const {
  std::lock_guard lock(mutex_);
  return history_.empty() ? 0 : history_.back()->seq();
}

std::optional<std::string> AgentSession::current_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

async::Task<bool> AgentSession::put(agent_runtime::RuntimeCommand command) const {
  co_return co_await commands_.send(std::move(command));
}

async::Task<bool> AgentSession::start_turn(std::string text, std::string message_id) const {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  agent_runtime::RuntimeCommand command(agent_runtime::command::SendMessage{std::move(text), std::move(message_id)});
  co_return co_await put(std::move(command));
}

async::Task<bool> AgentSession::resolve_permission(std::string permission_id, bool allow) const {
  agent_runtime::RuntimeCommand command(agent_runtime::command::ResolvePermission{std::move(permission_id), allow});
  co_return co_await put(std::move(command));
}

}  // namespace zorvane::app::agent_sessions
