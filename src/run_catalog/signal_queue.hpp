#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace zorvane::run_catalog {

enum class MonitorSignal { Changed, RootsChanged, Stop };

// The monitor's unbounded queue: any number of senders, one receiver. The receiver closes it
// when it ends, after which sends fail.
class SignalQueue {
 public:
  // False when the receiver is gone.
  bool send(MonitorSignal signal) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    signals_.push_back(signal);
    ready_.notify_one();
    return true;
  }

  // The next signal, or none when `timeout` passed first.
  std::optional<MonitorSignal> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !signals_.empty(); })) {
      return std::nullopt;
    }
    MonitorSignal signal = signals_.front();
    signals_.pop_front();
    return signal;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    signals_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MonitorSignal> signals_;
  bool closed_ = false;
};

}  // namespace zorvane::run_catalog
