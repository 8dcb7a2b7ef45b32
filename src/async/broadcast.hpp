#pragma once

#include "async/condition.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

namespace zorvane::async {

// A bounded broadcast: every receiver sees every value sent after it subscribed, unless it
// falls more than `capacity` values behind; then its next recv() reports how many it missed
// and it continues with the oldest value still kept. Sending never blocks. A value every receiver
// has taken is released at the next send, so the buffer holds only what someone may still take.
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
      state_->release_taken();
    });
  }

  // Sends each value in order, waking the receivers once for all of them.
  void send_all(std::vector<T>& values) const {
    if (values.empty()) return;
    state_->cond.update([&] {
      for (T& value : values) {
        state_->buffer.push_back(std::move(value));
        ++state_->next_seq;
      }
      state_->release_taken();
    });
    values.clear();
  }

  void close() const {
    state_->cond.update([&] { state_->closed = true; });
  }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<typename Broadcast::State> state) : state_(std::move(state)) {
      state_->cond.locked([&] { next_ = state_->cursors.insert(state_->cursors.end(), state_->next_seq); });
    }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        next_ = other.next_;
      }
      return *this;
    }
    ~Receiver() { leave(); }

    Task<Received> recv() {
      Received out{Received::Status::Closed};
      co_await state_->cond.wait([&] { return take(out); });
      co_return out;
    }

    // Whether the next recv() reports a lag or the close rather than a value.
    bool stopped() {
      return state_->cond.locked([&] {
        const State& s = *state_;
        return *next_ < s.next_seq - s.buffer.size() || (*next_ >= s.next_seq && s.closed);
      });
    }

    // The next value, lag or close if one is there now; nothing otherwise.
    std::optional<Received> try_recv() {
      Received out{Received::Status::Closed};
      const bool ready = state_->cond.locked([&] { return take(out); });
      if (!ready) return std::nullopt;
      return out;
    }

    // Appends the values there now to `out`, under one lock, while wanted(value) agrees; stops
    // before a lag or the close, which the next recv() reports.
    template <class Wanted>
    void try_recv_values(std::vector<T>& out, Wanted wanted) {
      state_->cond.locked([&] {
        State& s = *state_;
        const std::uint64_t oldest = s.next_seq - s.buffer.size();
        if (*next_ < oldest) return;
        while (*next_ < s.next_seq && wanted(s.buffer[*next_ - oldest])) {
          out.push_back(s.buffer[*next_ - oldest]);
          ++*next_;
        }
      });
    }

    // Completes once `over(oldest, newest)` holds for the oldest and newest values kept that this
    // receiver has yet to take; `over` runs under the lock at every send. A way to tell a receiver
    // that keeps too much from being released.
    template <class Over>
    Task<void> wait_behind(Over over) {
      co_await state_->cond.wait([&] {
        const State& s = *state_;
        if (s.buffer.empty() || *next_ >= s.next_seq) return false;
        const std::uint64_t oldest = s.next_seq - s.buffer.size();
        const T& first = s.buffer[*next_ < oldest ? 0 : *next_ - oldest];
        return static_cast<bool>(over(first, s.buffer.back()));
      });
    }

   private:
    // Runs under the lock.
    bool take(Received& out) {
      State& s = *state_;
      const std::uint64_t oldest = s.next_seq - s.buffer.size();
      if (*next_ < oldest) {
        out = Received{Received::Status::Lagged, T{}, oldest - *next_};
        *next_ = oldest;
        return true;
      }
      if (*next_ < s.next_seq) {
        out = Received{Received::Status::Value, s.buffer[*next_ - oldest], 0};
        ++*next_;
        return true;
      }
      if (s.closed) {
        out = Received{Received::Status::Closed};
        return true;
      }
      return false;
    }

    void leave() {
      if (state_) state_->cond.locked([&] { state_->cursors.erase(next_); });
    }

    std::shared_ptr<typename Broadcast::State> state_;
    // This receiver's next index, kept in the state's list; touched only under the lock.
    typename std::list<std::uint64_t>::iterator next_;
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
    // The next index of every receiver.
    std::list<std::uint64_t> cursors;

    // Under the lock: keeps at most `capacity` values, and none that every receiver has taken.
    void release_taken() {
      while (buffer.size() > capacity) buffer.pop_front();
      std::uint64_t lowest = next_seq;
      for (const std::uint64_t cursor : cursors) lowest = std::min(lowest, cursor);
      for (std::uint64_t oldest = next_seq - buffer.size(); oldest < lowest; ++oldest) buffer.pop_front();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::async
