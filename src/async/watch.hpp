#pragma once

#include "async/condition.hpp"

#include <cstdint>
#include <memory>

namespace zorvane::async {

// The latest value of something, with a version that moves on every send. Receivers wait for a
// version they have not seen yet.
template <class T>
class Watch {
 private:
  struct State;

 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  void send(T value) {
    state_->cond.update([&] {
      state_->value = std::move(value);
      ++state_->version;
    });
  }

  // Changes the value in place and wakes receivers.
  template <class F>
  void modify(F&& f) {
    state_->cond.update([&] {
      f(state_->value);
      ++state_->version;
    });
  }

  T get() const {
    return state_->cond.locked([&] { return state_->value; });
  }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<typename Watch::State> state)
        : state_(std::move(state)), seen_(state_->cond.locked([&] { return state_->version; })) {}

    // Waits for a version newer than the last one this receiver saw, and returns its value.
    Task<T> changed() {
      T out{};
      co_await state_->cond.wait([&] {
        if (state_->version == seen_) return false;
        seen_ = state_->version;
        out = state_->value;
        return true;
      });
      co_return out;
    }

    T get() const {
      return state_->cond.locked([&] { return state_->value; });
    }

   private:
    std::shared_ptr<typename Watch::State> state_;
    std::uint64_t seen_;
  };

  Receiver subscribe() const { return Receiver(state_); }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable Condition cond;
    T value;
    std::uint64_t version = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::async
