#pragma once

#include "async/condition.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace zorvane::async {

// A bounded broadcast: every receiver sees every value sent after it subscribed, unless it
// falls more than `capacity` values behind; then its next recv() reports how many it missed
// and it continues with the oldest value still kept. Sending never blocks.
template <class T>
class Broadcast {
 private:
  struct State;

 public:
  struct Received {
    enum class Status { Value, Lagged, Closed } status;
    T value{};
    std::uint64_t missed = 0;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  void send(T value) const {
    state_->cond.update([&] {
      state_->buffer.push_back(std::move(value));
      ++state_->next_seq;
      if (state_->buffer.size() > state_->capacity) state_->buffer.pop_front();
    });
  }

  void close() const {
    state_->cond.update([&] { state_->closed = true; });
  }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<typename Broadcast::State> state)
        : state_(std::move(state)), next_(state_->cond.locked([&] { return state_->next_seq; })) {}

    Task<Received> recv() {
      Received out{Received::Status::Closed};
      co_await state_->cond.wait([&] { return take(out); });
      co_return out;
    }

    // The next value, lag or close if one is there now; nothing otherwise.
    std::optional<Received> try_recv() {
      Received out{Received::Status::Closed};
      const bool ready = state_->cond.locked([&] { return take(out); });
      if (!ready) return std::nullopt;
      return out;
    }

   private:
    // Runs under the lock.
    bool take(Received& out) {
      State& s = *state_;
      const std::uint64_t oldest = s.next_seq - s.buffer.size();
      if (next_ < oldest) {
        out = Received{Received::Status::Lagged, T{}, oldest - next_};
        next_ = oldest;
        return true;
      }
      if (next_ < s.next_seq) {
        out = Received{Received::Status::Value, s.buffer[next_ - oldest], 0};
        ++next_;
        return true;
      }
      if (s.closed) {
        out = Received{Received::Status::Closed};
        return true;
      }
      return false;
    }

    std::shared_ptr<typename Broadcast::State> state_;
    std::uint64_t next_;
  };

  Receiver subscribe() const { return Receiver(state_); }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    mutable Condition cond;
    std::size_t capacity;
    std::deque<T> buffer;
    std::uint64_t next_seq = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::async
