#pragma once

#include "async/condition.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

namespace zorvane::async {

// A queue of at most `capacity` values with any number of senders and one receiver. A sender
// waits while it is full; once the receiver is gone (its Receiver destroyed, or close()) sends
// fail and what was queued is dropped. recv() returns nothing once it is closed and drained.
template <class T>
class BoundedChannel {
 private:
  struct State;

 public:
  explicit BoundedChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // False when the channel is closed (the value is dropped).
  Task<bool> send(T value) const {
    bool sent = false;
    co_await state_->cond.wait([&] {
      if (state_->closed) return true;
      if (state_->queue.size() >= state_->capacity) return false;
      state_->queue.push_back(std::move(value));
      sent = true;
      return true;
    });
    // A wait's predicate changes the state without waking anyone: wake the receiver.
    if (sent) state_->cond.notify_all();
    co_return sent;
  }

  enum class Offer { Sent, Full, Closed };

  // Sends without waiting: Full (the value is dropped) while `capacity` values wait.
  Offer try_send(T value) const {
    Offer offer = state_->cond.locked([&] {
      if (state_->closed) return Offer::Closed;
      if (state_->queue.size() >= state_->capacity) return Offer::Full;
      state_->queue.push_back(std::move(value));
      return Offer::Sent;
    });
    if (offer == Offer::Sent) state_->cond.notify_all();
    return offer;
  }

  void close() const {
    state_->cond.update([&] {
      state_->closed = true;
      state_->queue.clear();
    });
  }

  // The receiving end; destroying it closes the channel.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (state_) BoundedChannel(state_).close();
    }

    Task<std::optional<T>> recv() {
      std::optional<T> out;
      co_await state_->cond.wait([&] {
        if (!state_->queue.empty()) {
          out = std::move(state_->queue.front());
          state_->queue.pop_front();
          return true;
        }
        return state_->closed;
      });
      // Room for a waiting sender.
      if (out) state_->cond.notify_all();
      co_return out;
    }

    // Completes once a value is queued or the channel is closed, taking nothing: it can lose a
    // race (`||`) without losing a value, and a cancelled wait ends without an exception (its
    // caller, the race, does not look). try_recv() then takes the value (nothing: closed).
    Task<void> ready() {
      co_await state_->cond.wait_unless_cancelled([&] { return !state_->queue.empty() || state_->closed; });
    }

    std::optional<T> try_recv() {
      std::optional<T> out = state_->cond.locked([&]() -> std::optional<T> {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> taken = std::move(state_->queue.front());
        state_->queue.pop_front();
        return taken;
      });
      if (out) state_->cond.notify_all();
      return out;
    }

   private:
    std::shared_ptr<State> state_;
  };

  Receiver receiver() const { return Receiver(state_); }

 private:
  explicit BoundedChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    mutable Condition cond;
    std::size_t capacity;
    std::deque<T> queue;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::async
