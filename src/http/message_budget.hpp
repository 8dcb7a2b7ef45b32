#pragma once

// The bytes of unfinished WebSocket messages the server holds at once, over all its sockets: a
// message is charged piece by piece as it arrives and given back once it is whole. A socket whose
// next piece finds the budget spent is closed as "message too big", so many sockets each holding
// a large unfinished message cannot together take the memory a single one may. Thread-safe.

#include <atomic>
#include <cstddef>

namespace zorvane::http {

class MessageBudget {
 public:
  explicit MessageBudget(std::size_t limit) : limit_(limit) {}

  // Charges `bytes`; false (nothing charged) when they do not fit.
  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_back(std::size_t bytes) { used_ -= bytes; }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace zorvane::http
