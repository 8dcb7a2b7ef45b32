#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvane::daemon::terminal {

// Lets a daemon handing its terminals over hold an output reader between reads.
class ReaderControl {
 public:
  explicit ReaderControl(bool pause_requested = false) : pause_requested_(pause_requested) {}

  bool pause_requested() const { return pause_requested_.load(); }

  // Reader side: while a pause is requested, reports itself parked and waits.
  void park_while_requested();

  // Requests a pause and waits up to `timeout` for the reader to park. The request stays set
  // when it times out.
  bool pause(std::chrono::milliseconds timeout);
  // Lets a parked reader go on.
  void resume();

  // Reader side: the reader has left its loop; no more output will be recorded.
  void mark_ended();
  // Waits up to `timeout` for the reader to end or park; true when it has.
  bool wait_ended(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> pause_requested_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool parked_ = false;
  bool ended_ = false;
};

}  // namespace zorvane::daemon::terminal
