#pragma once

#include "async/condition.hpp"

#include <deque>
#include <memory>
#include <optional>

namespace zorvane::async {

// An unbounded queue with any number of senders (on any thread) and one asynchronous receiver.
// recv() returns nothing once the channel is closed and drained.
template <class T>
class Channel {
 private:
  struct State;

 public:
  Channel() : state_(std::make_shared<State>()) {}

  void send(T value) const {
    state_->cond.update([&] { state_->queue.push_back(std::move(value)); });
  }

  void close() const {
    state_->cond.update([&] { state_->closed = true; });
  }

  Task<std::optional<T>> recv() const {
    std::optional<T> out;
    co_await state_->cond.wait([&] {
      if (!state_->queue.empty()) {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        return true;
      }
      return state_->closed;
    });
    co_return out;
  }

  std::optional<T> try_recv() const {
    return state_->cond.locked([&]() -> std::optional<T> {
      if (state_->queue.empty()) return std::nullopt;
      std::optional<T> out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return out;
    });
  }

 private:
  struct State {
    mutable Condition cond;
    std::deque<T> queue;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::async
