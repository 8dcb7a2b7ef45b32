#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zorvane::daemon::terminal {

// Lets a daemon handing its terminals over hold an output reader between reads. The reader waits
// for output on the event loop, without a thread of its own: the control pokes it (its waker) when
// a pause is asked for or lifted, so that it parks or reads on at once.
class ReaderControl {
 public:
  explicit ReaderControl(bool pause_requested = false);

  bool pause_requested() const { return pause_requested_.load(); }

  // Reader side: what makes the reader look at the control again; called from any thread, with no
  // lock held. Set once, before the reader's first look.
  void set_waker(std::function<void()> waker);
  // Reader side, before each wait for output: true while a pause is requested, and the reader
  // then counts as parked and waits for its waker; false otherwise, and a park it was in is over.
  bool park_if_requested();

  // Requests a pause and wakes the reader; returns at once.
  void request_pause();
  // Waits until the reader has parked, at most until `deadline`.
  bool wait_parked(std::chrono::steady_clock::time_point deadline);
  // Requests a pause and waits up to `timeout` for the reader to park. The request stays set
  // when it times out.
  bool pause(std::chrono::milliseconds timeout);
  // Lets a parked reader go on.
  void resume();

  // Reader side: the reader has stopped; no more output will be recorded.
  void mark_ended();
  // Waits up to `timeout` for the reader to end or park; true when it has.
  bool wait_ended(std::chrono::milliseconds timeout);

 private:
  void wake();

  std::atomic<bool> pause_requested_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> waker_;
  bool parked_ = false;
  bool ended_ = false;
};

}  // namespace zorvane::daemon::terminal
