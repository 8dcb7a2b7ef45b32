#pragma once

#include "async/asio.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace zorvane::async {

// The building block of the other primitives: state guarded by one mutex, and coroutines that
// wait until a predicate over that state holds. Any thread may change the state and wake the
// waiters (terminal reader threads do); waiters resume on their own executors.
// A wait that is cancelled (for example the losing side of `||`) ends with operation_aborted,
// thrown by wait() and returned as false by wait_unless_cancelled().
class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Runs f with the lock held and returns its result.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  // Runs f with the lock held, then wakes every waiter to check its predicate again.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    notify_all();
  }

  void notify_all();

  // Completes after the next notify_all() that follows `seen` (or at once if one already did).
  template <class Token>
  auto wait_for_change(std::uint64_t seen, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen](auto handler) { start_wait(seen, std::move(handler)); }, token);
  }

  // Completes once pred() returns true; pred runs with the lock held and may change the state
  // (take a permit, say) when it returns true.
  template <class Pred>
  Task<void> wait(Pred pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        if (pred()) co_return;
        seen = generation_;
      }
      co_await wait_for_change(seen, asio::use_awaitable);
    }
  }

  // wait(), but a cancelled wait returns false instead of throwing: for a wait that takes nothing
  // and often loses a race, where an exception each time would cost more than the wait.
  template <class Pred>
  Task<bool> wait_unless_cancelled(Pred pred) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        if (pred()) co_return true;
        seen = generation_;
      }
      auto [error] = co_await wait_for_change(seen, asio::as_tuple(asio::use_awaitable));
      if (error) co_return false;
    }
  }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    Handler handler;
  };

  void start_wait(std::uint64_t seen, Handler handler);
  static void complete(Handler handler, boost::system::error_code ec);

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zorvane::async
