/*
 * Implements the waiting half of Condition. A waiter is registered only if no notify_all() has
 * raised the generation since it checked its predicate. notify_all() raises the generation and
 * completes every registered waiter. A cancelled waiter still in the list is removed and completed
 * with operation_aborted.
 */
#include "async/condition.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>

#include <vector>

namespace zorvane::async {

void Condition::complete(Handler handler, boost::system::error_code ec) {
  auto executor = asio::get_associated_executor(handler);
  // blocking.never keeps the handler from running inline inside notify_all() or a cancellation, on
  // another thread.
  asio::prefer(executor, asio::execution::blocking.never).execute([handler = std::move(handler), ec]() mutable {
    // On the waiter's own executor, where its cancellation slot may be touched.
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

void Condition::start_wait(std::uint64_t seen, Handler handler) {
  std::unique_lock lock(mutex_);
  // A notify_all() since `seen` would otherwise be missed, so the wait completes at once.
  if (generation_ != seen) {
    lock.unlock();
    complete(std::move(handler), {});
    return;
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(handler)});
  waiters_.push_back(waiter);
  if (slot.is_connected()) {
    std::weak_ptr<Waiter> weak = waiter;
    slot.assign([this, weak](asio::cancellation_type) {
      std::shared_ptr<Waiter> w = weak.lock();
      if (!w) return;
      std::unique_lock lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        // Absent once notify_all() took it: then cancellation does nothing.
        if (*it == w) {
          waiters_.erase(it);
          lock.unlock();
          if (w->handler) complete(std::move(w->handler), asio::error::operation_aborted);
          return;
        }
      }
    });
  }
}

void Condition::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken.assign(waiters_.begin(), waiters_.end());
    waiters_.clear();
  }
  // Handlers complete outside the lock.
  for (auto& w : woken) complete(std::move(w->handler), {});
}

}  // namespace zorvane::async
