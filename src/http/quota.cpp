/*
 * Counts places in total and per peer under one mutex. Each granted place is returned through its
 * Ticket's destructor.
 */
#include "http/quota.hpp"

namespace zorvane::http {

std::optional<Quota::Ticket> Quota::take(const std::string& peer) {
  {
    std::lock_guard lock(mutex_);
    if (taken_ >= total_) return std::nullopt;
    // operator[] inserts a zero count for a new peer. The erase below keeps the map free of zeros
    // when per_peer_ is 0.
    std::size_t& mine = by_peer_[peer];
    if (mine >= per_peer_) {
      if (mine == 0) by_peer_.erase(peer);
      return std::nullopt;
    }
    ++mine;
    ++taken_;
  }
  // The Ticket is built after the lock is released. shared_from_this needs the Quota to be owned
  // by a shared_ptr.
  return Ticket(shared_from_this(), peer);
}

void Quota::give_back(const std::string& peer) {
  std::lock_guard lock(mutex_);
  --taken_;
  auto found = by_peer_.find(peer);
  if (found != by_peer_.end() && --found->second == 0) by_peer_.erase(found);
}

}  // namespace zorvane::http
