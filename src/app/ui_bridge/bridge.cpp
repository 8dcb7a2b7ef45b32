/*
 * Keeps all bridge state in one State behind one mutex and carries out each verb as a single
 * locked step. dispatch takes a copy of the client's sender and files the command as pending while
 * locked, then sends after unlocking. The browser socket reports back through record_result, which
 * moves a pending entry into its session's bounded result deque. Clients are keyed by client id,
 * and a connection id tells a replaced connection from the current one. A replacing
 * register_client and an owning unregister_client both turn that client's pending commands into
 * interrupted results.
 */
#include "app/ui_bridge/bridge.hpp"

#include "util/uuid.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::app::ui_bridge {

namespace {

// The result filed for a command whose client left or was replaced while it was pending; it has no
// result payload, only the error.
CommandResult interrupted(std::uint64_t command_id, const std::string& client_id) {
  return CommandResult{
      .command_id = command_id,
      .client_id = client_id,
      .status = ResultStatus::Interrupted,
      .result = std::nullopt,
      .error = nlohmann::json{{"code", "client_disconnected"},
                              {"message", "Browser client disconnected before completing the command"}},
  };
}

}  // namespace

std::string UiBridge::create_session(std::string agent_id, std::optional<std::string> client_id) {
  // Made before taking the lock, so the lock covers only the map insert.
  std::string id = "ui_" + util::Uuid::new_v4().to_string();
  {
    const std::lock_guard lock(mutex_);
    state_.sessions[id] = UiSession{std::move(agent_id), std::move(client_id)};
  }
  return id;
}

std::optional<UiSession> UiBridge::session(const std::string& session_id) {
  const std::lock_guard lock(mutex_);
  // Returned by value, so the caller reads the session after the lock is let go.
  if (auto entry = state_.sessions.find(session_id); entry != state_.sessions.end()) return entry->second;
  return std::nullopt;
}

std::vector<std::string> UiBridge::client_ids() {
  std::vector<std::string> ids;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, client] : state_.clients) ids.push_back(id);
  }
  // Sorted outside the lock; without it the join and observe answers would follow unordered_map
  // iteration order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::variant<std::string, Refused> UiBridge::selected_client(const UiSession& session) {
  std::optional<std::string> chosen;
  bool several = false;
  {
    const std::lock_guard lock(mutex_);
    // A bound session never falls back: if its client is not connected, chosen stays empty and the
    // caller gets 503 even when other clients are connected.
    if (session.client_id) {
      if (state_.clients.contains(*session.client_id)) chosen = *session.client_id;
    } else if (state_.clients.size() == 1) {
      chosen = state_.clients.begin()->first;
    } else {
      // True only for an unbound session with two or more clients; with zero clients both stay
      // empty, which becomes the 503 below.
      several = state_.clients.size() > 1;
    }
  }
  if (several) return Refused{http::Status::conflict, "multiple browser clients are connected; join with client_id"};
  if (!chosen) return Refused{http::Status::service_unavailable, "no Zorvane browser client is connected"};
  return std::move(*chosen);
}

std::variant<Command, Refused> UiBridge::dispatch(std::string session_id, std::string client_id,
                                                  nlohmann::json payload) {
  Command command{
      .session_id = std::move(session_id), .client_id = std::move(client_id), .payload = std::move(payload)};
  std::optional<CommandQueue> sender;
  {
    const std::lock_guard lock(mutex_);
    // Taken under the lock, so ids are unique and increasing; a refused dispatch still uses one
    // up, e.g. 5 sent, 6 refused, 7 sent.
    command.command_id = state_.next_command_id++;
    if (auto found = state_.observations.find(command.client_id); found != state_.observations.end()) {
      // Left empty when the client has reported no observation yet, and then written as null.
      command.expected_revision = found->second.revision;
    }
    if (auto found = state_.clients.find(command.client_id); found != state_.clients.end()) {
      // A copy of the sending side, used after the lock is let go.
      sender = found->second.sender;
      // Pending before the browser can see it, so its answer always finds the entry.
      state_.pending[command.command_id] = PendingCommand{command.session_id, command.client_id};
    }
  }
  const Refused gone{http::Status::service_unavailable, "Zorvane browser client disconnected"};
  if (!sender) return gone;
  // Sent outside the bridge's lock: the queue has its own.
  const CommandQueue::Offer offer = sender->try_send(command);
  // On success the caller gets the command with its id and expected revision, which the input
  // answer reports.
  if (offer == CommandQueue::Offer::Sent) return command;
  {
    const std::lock_guard lock(mutex_);
    // Takes back the entry filed above, so a refused command can neither be interrupted later nor
    // accept a result.
    state_.pending.erase(command.command_id);
  }
  if (offer == CommandQueue::Offer::Full) {
    return Refused{http::Status::too_many_requests, "Zorvane browser command queue is full"};
  }
  // Any other offer means the queue was closed, e.g. by a replacing registration between the
  // unlock and the send.
  return gone;
}

UiBridge::Registration UiBridge::register_client(const std::string& client_id) {
  // Each registration gets a fresh queue; commands still waiting in a replaced connection's queue
  // are not moved over, and their pending entries are interrupted below.
  CommandQueue queue(kQueueCapacity);
  Registration registration{queue.receiver(), util::Uuid::new_v4().to_string()};
  std::optional<CommandQueue> replaced;
  {
    const std::lock_guard lock(mutex_);
    // try_emplace inserts only a new id; on a repeat the entry is overwritten below and the old
    // sender is kept aside, to be closed after unlocking.
    auto [entry, added] = state_.clients.try_emplace(client_id, ConnectedClient{queue, registration.connection_id});
    if (!added) {
      replaced = std::move(entry->second.sender);
      entry->second = ConnectedClient{queue, registration.connection_id};
      // Done here because the old connection's later unregister_client will carry a connection id
      // that no longer matches, and so will change nothing.
      state_.interrupt_pending_for_client(client_id);
    }
  }
  // The earlier connection loses its sending side and ends once it finds its queue closed.
  if (replaced) replaced->close();
  return registration;
}

void UiBridge::record_observation(const std::string& client_id, std::uint64_t revision, nlohmann::json state) {
  const std::lock_guard lock(mutex_);
  state_.observations[client_id] = ClientObservation{revision, std::move(state)};
}

void UiBridge::record_result(std::string client_id, std::uint64_t command_id, ResultStatus status,
                             std::optional<nlohmann::json> result, std::optional<nlohmann::json> error) {
  const std::lock_guard lock(mutex_);
  auto found = state_.pending.find(command_id);
  // An unknown or already ended command id, or a report from a client other than the one the
  // command went to, changes nothing.
  if (found != state_.pending.end() && found->second.client_id == client_id) {
    // Moved out before the erase, which destroys the entry.
    const std::string session_id = std::move(found->second.session_id);
    state_.pending.erase(found);
    state_.file_result(session_id,
                       CommandResult{command_id, std::move(client_id), status, std::move(result), std::move(error)});
  }
}

void UiBridge::unregister_client(const std::string& client_id, const std::string& connection_id) {
  const std::lock_guard lock(mutex_);
  auto found = state_.clients.find(client_id);
  // A newer connection holds the id now: its entry, observation and commands stay.
  if (found != state_.clients.end() && found->second.connection_id == connection_id) {
    state_.clients.erase(found);
    state_.observations.erase(client_id);
    state_.interrupt_pending_for_client(client_id);
  }
}

std::optional<ClientObservation> UiBridge::observation(const std::string& client_id) {
  const std::lock_guard lock(mutex_);
  if (auto entry = state_.observations.find(client_id); entry != state_.observations.end()) return entry->second;
  return std::nullopt;
}

std::vector<CommandResult> UiBridge::results(const std::string& session_id) {
  const std::lock_guard lock(mutex_);
  if (auto found = state_.results.find(session_id); found != state_.results.end()) {
    return {found->second.begin(), found->second.end()};
  }
  return {};
}

// Walks the whole pending map, advancing through the iterator erase returns so removal does not
// break the loop.
void UiBridge::State::interrupt_pending_for_client(const std::string& client_id) {
  for (auto entry = pending.begin(); entry != pending.end();) {
    if (entry->second.client_id == client_id) {
      file_result(entry->second.session_id, interrupted(entry->first, client_id));
      entry = pending.erase(entry);
    } else {
      ++entry;
    }
  }
}

void UiBridge::State::file_result(const std::string& session_id, CommandResult result) {
  std::deque<CommandResult>& kept = results[session_id];
  // Trims from the front: with kResultLimit 256, the 257th result drops the oldest one, while
  // reading through results() never removes any.
  kept.push_back(std::move(result));
  while (kept.size() > kResultLimit) kept.pop_front();
}

}  // namespace zorvane::app::ui_bridge
