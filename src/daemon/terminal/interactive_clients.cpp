/*
 * Keeps each interactive client's last size and a recency stamp drawn from one shared counter.
 * touch stamps a client and returns its size, and set_size records a size. most_recent_size picks
 * the size with the highest stamp among the clients that have a size.
 */
#include "daemon/terminal/interactive_clients.hpp"

#include <limits>

namespace zorvane::daemon::terminal {

void InteractiveClients::attach(const std::string& client_id) { clients_.try_emplace(client_id); }

void InteractiveClients::remove(std::string_view client_id) {
  if (auto found = clients_.find(client_id); found != clients_.end()) {
    clients_.erase(found);
  }
}

bool InteractiveClients::contains(std::string_view client_id) const {
  return clients_.find(client_id) != clients_.end();
}

std::optional<PtySize> InteractiveClients::touch(std::string_view client_id) {
  const auto found = clients_.find(client_id);
  if (found == clients_.end()) {
    return std::nullopt;
  }
  // The counter stops at its maximum instead of wrapping, so a stamp never falls back to 0;
  // clients touched after that point share the same stamp.
  if (recency_ < std::numeric_limits<std::uint64_t>::max()) {
    ++recency_;
  }
  found->second.recency = recency_;
  return found->second.size;
}

void InteractiveClients::set_size(std::string_view client_id, const PtySize& size) {
  if (auto found = clients_.find(client_id); found != clients_.end()) {
    found->second.size = size;
  }
}

std::optional<PtySize> InteractiveClients::most_recent_size() const {
  const Client* best = nullptr;
  for (const auto& [id, client] : clients_) {
    // The comparison is strictly greater, so on equal stamps the first client in id order wins;
    // for example, two never-touched clients that both have sizes give the size of the smaller id.
    if (client.size && (best == nullptr || client.recency > best->recency)) {
      best = &client;
    }
  }
  if (best == nullptr) {
    return std::nullopt;
  }
  return best->size;
}

}  // namespace zorvane::daemon::terminal
