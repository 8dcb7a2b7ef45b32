#pragma once

#include "async/asio.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <utility>

namespace zorvane::async {

// Notify (async/notify.hpp) for one loop whose notifiers run on its own thread: a completion
// handler of a wait on the loop's executor wakes the waiting coroutine in that same turn of the
// event loop. Notify posts the wake-up (any thread may notify), which costs the loop a second
// turn, and a timer costs a system call to arm; on a path taken for every keystroke, both show.
// One stored permit; one waiter at a time; not thread-safe.
class LoopNotify {
 public:
  void notify() {
    if (!waiter_) {
      permit_ = true;
      return;
    }
    // Swapped, never assigned: Asio 1.26's move assignment of a handler wraps it in itself.
    Waiter waiter;
    waiter.swap(waiter_);
    const auto executor = asio::get_associated_executor(waiter);
    // At once when the waiter's executor runs on this thread, as it does from the loop's handlers.
    asio::dispatch(executor, [waiter = std::move(waiter)]() mutable { std::move(waiter)(); });
  }

  Task<void> notified() {
    if (std::exchange(permit_, false)) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](Waiter waiter) { waiter_.swap(waiter); }, asio::use_awaitable);
  }

 private:
  using Waiter = asio::any_completion_handler<void()>;
  Waiter waiter_;
  bool permit_ = false;
};

}  // namespace zorvane::async
