#pragma once

#include "util/fd.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvane::daemon::terminal {

// Lets a daemon handing its terminals over hold an output reader between reads. A reader waiting
// for output also waits on wake_fd(), so a pause request reaches it at once.
class ReaderControl {
 public:
  // Throws util::Error when the wake-up descriptor cannot be made.
  explicit ReaderControl(bool pause_requested = false);

  bool pause_requested() const { return pause_requested_.load(); }

  // Reader side: readable once a pause has been requested; wait on it beside the output and call
  // clear_wake() when it was readable.
  int wake_fd() const { return wake_.get(); }
  void clear_wake();
  // Reader side: while a pause is requested, reports itself parked and waits.
  void park_while_requested();

  // Requests a pause and wakes the reader; returns at once.
  void request_pause();
  // Waits until the reader has parked, at most until `deadline`.
  bool wait_parked(std::chrono::steady_clock::time_point deadline);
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
  // An eventfd: written by request_pause, drained by the reader.
  util::UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool parked_ = false;
  bool ended_ = false;
};

}  // namespace zorvane::daemon::terminal
