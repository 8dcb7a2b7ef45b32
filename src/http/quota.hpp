#pragma once

// How many of one kind of long-held work (open WebSockets, request bodies being read) may run at
// once, in total and from one peer address. A place is taken as a ticket and given back when
// the ticket goes. Thread-safe.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorvane::http {

class Quota : public std::enable_shared_from_this<Quota> {
 public:
  class Ticket {
   public:
    Ticket(std::shared_ptr<Quota> quota, std::string peer) : quota_(std::move(quota)), peer_(std::move(peer)) {}
    Ticket(Ticket&&) = default;
    Ticket& operator=(Ticket&&) = default;
    ~Ticket() {
      if (quota_) quota_->give_back(peer_);
    }

   private:
    std::shared_ptr<Quota> quota_;
    std::string peer_;
  };

  Quota(std::size_t total, std::size_t per_peer) : total_(total), per_peer_(per_peer) {}

  // A place for `peer`, or nothing when the total or the peer's share is taken.
  std::optional<Ticket> take(const std::string& peer);

 private:
  void give_back(const std::string& peer);

  const std::size_t total_;
  const std::size_t per_peer_;
  std::mutex mutex_;
  std::size_t taken_ = 0;                       // guarded by mutex_
  std::map<std::string, std::size_t> by_peer_;  // guarded by mutex_; no zero counts
};

}  // namespace zorvane::http
