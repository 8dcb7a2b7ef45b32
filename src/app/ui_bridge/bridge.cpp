#include "app/ui_bridge/bridge.hpp"

#include "util/uuid.hpp"

#include <algorithm>
#include <utility>

namespace zorvane::app::ui_bridge {

namespace {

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

async::Task<std::string> UiBridge::create_session(std::string agent_id, std::optional<std::string> client_id) {
  std::string id = "ui_" + util::Uuid::new_v4().to_string();
  auto sessions = co_await sessions_.write();
  (*sessions)[id] = UiSession{std::move(agent_id), std::move(client_id)};
  co_return id;
}

async::Task<std::optional<UiSession>> UiBridge::session(std::string session_id) {
  auto sessions = co_await sessions_.read();
  auto found = sessions->find(session_id);
  if (found == sessions->end()) co_return std::nullopt;
  co_return found->second;
}

async::Task<std::vector<std::string>> UiBridge::client_ids() {
  std::vector<std::string> ids;
  {
    auto clients = co_await clients_.read();
    for (const auto& [id, client] : *clients) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  co_return ids;
}

async::Task<std::variant<std::string, Refused>> UiBridge::selected_client(UiSession session) {
  std::optional<std::string> chosen;
  {
    auto clients = co_await clients_.read();
    if (session.client_id) {
      if (clients->contains(*session.client_id)) chosen = *session.client_id;
    } else if (clients->size() == 1) {
      chosen = clients->begin()->first;
    } else if (clients->size() > 1) {
      co_return Refused{http::Status::conflict, "multiple browser clients are connected; join with client_id"};
    }
  }
  if (!chosen) co_return Refused{http::Status::service_unavailable, "no Zorvane browser client is connected"};
  co_return std::move(*chosen);
}

async::Task<std::variant<Command, Refused>> UiBridge::dispatch(std::string session_id, std::string client_id,
                                                               nlohmann::json payload) {
  std::optional<std::uint64_t> expected;
  {
    auto observations = co_await observations_.read();
    if (auto found = observations->find(client_id); found != observations->end()) expected = found->second.revision;
  }
  Command command{.command_id = next_command_id_.fetch_add(1),
                  .session_id = std::move(session_id),
                  .client_id = std::move(client_id),
                  .expected_revision = expected,
                  .payload = std::move(payload)};
  std::optional<CommandQueue> sender;
  {
    auto clients = co_await clients_.read();
    if (auto found = clients->find(command.client_id); found != clients->end()) sender = found->second.sender;
  }
  const Refused gone{http::Status::service_unavailable, "Zorvane browser client disconnected"};
  if (!sender) co_return gone;
  {
    // Pending before the browser can see it, so its answer always finds the entry.
    auto pending = co_await pending_.write();
    (*pending)[command.command_id] = PendingCommand{command.session_id, command.client_id};
  }
  const CommandQueue::Offer offer = sender->try_send(command);
  if (offer == CommandQueue::Offer::Sent) co_return command;
  {
    auto pending = co_await pending_.write();
    pending->erase(command.command_id);
  }
  if (offer == CommandQueue::Offer::Full) {
    co_return Refused{http::Status::too_many_requests, "Zorvane browser command queue is full"};
  }
  co_return gone;
}

async::Task<UiBridge::Registration> UiBridge::register_client(std::string client_id) {
  CommandQueue queue(kQueueCapacity);
  Registration registration{queue.receiver(), util::Uuid::new_v4().to_string()};
  std::optional<CommandQueue> replaced;
  {
    auto clients = co_await clients_.write();
    auto [entry, added] = clients->try_emplace(client_id, ConnectedClient{queue, registration.connection_id});
    if (!added) {
      replaced = std::move(entry->second.sender);
      entry->second = ConnectedClient{queue, registration.connection_id};
    }
  }
  if (replaced) {
    // The earlier connection loses its sending side and ends once it finds its queue closed.
    replaced->close();
    co_await interrupt_pending_for_client(client_id);
  }
  co_return registration;
}

async::Task<void> UiBridge::record_observation(std::string client_id, std::uint64_t revision, nlohmann::json state) {
  auto observations = co_await observations_.write();
  (*observations)[client_id] = ClientObservation{revision, std::move(state)};
}

async::Task<void> UiBridge::record_result(std::string client_id, std::uint64_t command_id, ResultStatus status,
                                          std::optional<nlohmann::json> result, std::optional<nlohmann::json> error) {
  std::string session_id;
  {
    auto pending = co_await pending_.write();
    auto found = pending->find(command_id);
    if (found == pending->end() || found->second.client_id != client_id) co_return;
    session_id = std::move(found->second.session_id);
    pending->erase(found);
  }
  std::vector<std::pair<std::string, CommandResult>> filed;
  filed.emplace_back(std::move(session_id),
                     CommandResult{command_id, std::move(client_id), status, std::move(result), std::move(error)});
  co_await file_results(std::move(filed));
}

async::Task<void> UiBridge::unregister_client(std::string client_id, std::string connection_id) {
  {
    auto clients = co_await clients_.write();
    auto found = clients->find(client_id);
    // A newer connection holds the id now: its entry, observation and commands stay.
    if (found == clients->end() || found->second.connection_id != connection_id) co_return;
    clients->erase(found);
  }
  {
    auto observations = co_await observations_.write();
    observations->erase(client_id);
  }
  co_await interrupt_pending_for_client(std::move(client_id));
}

async::Task<std::optional<ClientObservation>> UiBridge::observation(std::string client_id) {
  auto observations = co_await observations_.read();
  auto found = observations->find(client_id);
  if (found == observations->end()) co_return std::nullopt;
  co_return found->second;
}

async::Task<std::vector<CommandResult>> UiBridge::results(std::string session_id) {
  auto results = co_await results_.read();
  auto found = results->find(session_id);
  if (found == results->end()) co_return std::vector<CommandResult>{};
  co_return std::vector<CommandResult>(found->second.begin(), found->second.end());
}

async::Task<void> UiBridge::interrupt_pending_for_client(std::string client_id) {
  std::vector<std::pair<std::string, CommandResult>> filed;
  {
    auto pending = co_await pending_.write();
    for (auto entry = pending->begin(); entry != pending->end();) {
      if (entry->second.client_id == client_id) {
        filed.emplace_back(std::move(entry->second.session_id), interrupted(entry->first, client_id));
        entry = pending->erase(entry);
      } else {
        ++entry;
      }
    }
  }
  if (!filed.empty()) co_await file_results(std::move(filed));
}

async::Task<void> UiBridge::file_results(std::vector<std::pair<std::string, CommandResult>> filed) {
  auto results = co_await results_.write();
  for (auto& [session_id, result] : filed) {
    std::deque<CommandResult>& kept = (*results)[session_id];
    kept.push_back(std::move(result));
    while (kept.size() > kResultLimit) kept.pop_front();
  }
}

}  // namespace zorvane::app::ui_bridge
