#pragma once

// The one shape of a loop that reacts to several sources: every source task and every tick sends
// into one queue, and the loop takes one signal at a time. No source's value is ever taken and
// then dropped by a wait that lost a race, as it can be when the loop waits on the sources
// themselves with `||`.
//
// The sources and ticks run on the executor given (the loop's strand) and are cancelled together
// by close() or the queue's end. They share the queue's state, so they may outlive the queue
// object; what else a source uses must live as long as the source (pass it by value or by shared
// pointer).

#include "async/active_count.hpp"
#include "async/asio.hpp"
#include "async/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvane::async {

template <class Signal>
class SignalQueue {
 private:
  struct Item {
    Signal signal;
    // The tick that sent it, whose next signal waits until the loop has taken this one.
    std::shared_ptr<std::atomic<bool>> tick_pending;
    // A sender waiting until the loop has dealt with it (send_and_wait).
    std::shared_ptr<Channel<bool>> dealt_with;
  };

 public:
  explicit SignalQueue(asio::any_io_executor executor) : core_(std::make_shared<Core>(std::move(executor))) {}
  ~SignalQueue() { close(); }
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // From any thread; never waits.
  void send(Signal signal) const { core_->items.send(Item{std::move(signal), nullptr, nullptr}); }

  // What a source keeps to send with; valid after the queue object is gone.
  class Sender {
   public:
    void operator()(Signal signal) const { items_.send(Item{std::move(signal), nullptr, nullptr}); }

    // Sends and waits until the loop has dealt with the signal (it asked for the next one), so a
    // source that sends this way has at most one signal in the queue: a slow loop slows it down
    // instead of letting the queue grow.
    Task<void> send_and_wait(Signal signal) const {
      auto dealt_with = std::make_shared<Channel<bool>>();
      items_.send(Item{std::move(signal), nullptr, dealt_with});
      return wait_until_dealt_with(std::move(dealt_with));
    }

   private:
    friend class SignalQueue;
    explicit Sender(Channel<Item> items) : items_(std::move(items)) {}
    Channel<Item> items_;
  };
  Sender sender() const { return Sender(core_->items); }

  // Runs `source` on the executor until it returns or the queue closes. A failure escaping the
  // source ends only the source: report it through the queue.
  void add_source(Task<void> source) {
    std::optional<asio::cancellation_slot> slot = core_->slot();
    if (!slot) return;  // closed: the source would never be cancelled
    ActiveCount::Entry counted(core_->running);
    asio::co_spawn(core_->executor, hold(core_, std::move(counted), std::move(source)),
                   asio::bind_cancellation_slot(*slot, asio::detached));
  }

  // Sends `signal` on multiples of `period` from now (the first one now when `first_now`). A tick
  // the loop has not taken yet is not sent again: a loop busy past several periods gets one late
  // tick, not a backlog.
  void add_tick(Signal signal, std::chrono::steady_clock::duration period, bool first_now = false) {
    add_source(tick(core_->items, std::move(signal), period, first_now));
  }

  // Sends `signal` once, after `delay`, unless the queue closes first.
  void add_once(Signal signal, std::chrono::steady_clock::duration delay) {
    add_source(once(core_->items, std::move(signal), delay));
  }

  // The next signal; nothing once closed. One receiver only: asking for the next signal says the
  // loop has dealt with the one before.
  Task<std::optional<Signal>> next() {
    if (auto waiting = std::exchange(dealt_with_, nullptr)) waiting->send(true);
    std::optional<Item> item = co_await core_->items.recv();
    if (!item) co_return std::nullopt;
    if (item->tick_pending) *item->tick_pending = false;
    dealt_with_ = std::move(item->dealt_with);
    co_return std::move(item->signal);
  }

  // Closes, then waits until every source has ended: for sources that use what the loop owns.
  Task<void> stop() {
    close();
    co_await core_->running->none_active();
  }

  // Cancels every source and tick; next() returns what was sent before, then nothing.
  void close() const {
    if (!core_->close()) return;
    // Emitted on the executor: a source's cancellation runs where the source runs.
    asio::post(core_->executor, [core = core_] {
      for (auto& signal : core->signals) signal.emit(asio::cancellation_type::all);
    });
  }

 private:
  using Items = Channel<Item>;

  struct Core {
    explicit Core(asio::any_io_executor executor) : executor(std::move(executor)) {}

    std::optional<asio::cancellation_slot> slot() {
      std::lock_guard lock(mutex);
      if (closed) return std::nullopt;
      return signals.emplace_back().slot();
    }

    // True the first time: no source is added after it.
    bool close() {
      {
        std::lock_guard lock(mutex);
        if (closed) return false;
        closed = true;
      }
      items.close();
      return true;
    }

    const asio::any_io_executor executor;
    Items items;
    const std::shared_ptr<ActiveCount> running = std::make_shared<ActiveCount>();
    std::mutex mutex;
    // Stable addresses, kept while any source runs: the sources' slots point into them. Added to
    // only before close(), read on the executor after it.
    std::list<asio::cancellation_signal> signals;
    bool closed = false;
  };

  static Task<void> wait_until_dealt_with(std::shared_ptr<Channel<bool>> dealt_with) { co_await dealt_with->recv(); }

  // Keeps the signals alive and counts the source while it runs.
  static Task<void> hold(std::shared_ptr<Core> keep, ActiveCount::Entry counted, Task<void> source) {
    (void)keep;
    (void)counted;
    co_await std::move(source);
  }

  static Task<void> tick(Items items, Signal signal, std::chrono::steady_clock::duration period, bool first_now) {
    auto pending = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    if (!first_now) next += period;
    for (;;) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      if (!pending->exchange(true)) items.send(Item{signal, pending});
      const auto now = std::chrono::steady_clock::now();
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
    }
  }

  static Task<void> once(Items items, Signal signal, std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    items.send(Item{std::move(signal), nullptr});
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Channel<bool>> dealt_with_;
};

}  // namespace zorvane::async
