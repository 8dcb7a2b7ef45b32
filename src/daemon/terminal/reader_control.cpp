#include "daemon/terminal/reader_control.hpp"

#include <utility>

namespace zorvane::daemon::terminal {

ReaderControl::ReaderControl(bool pause_requested) : pause_requested_(pause_requested) {}

void ReaderControl::set_waker(std::function<void()> waker) {
  {
    std::lock_guard lock(mutex_);
    std::swap(waker_, waker);
  }
  // The old waker goes outside the lock: what it holds may own this control.
}

void ReaderControl::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    waker = waker_;
  }
  if (waker) waker();
}

bool ReaderControl::park_if_requested() {
  std::lock_guard lock(mutex_);
  // Only the reader clears parked_, when it leaves its park: a pause asked again before it looked
  // finds it still parked.
  const bool park = pause_requested_.load();
  if (park != parked_) {
    parked_ = park;
    changed_.notify_all();
  }
  return park;
}

void ReaderControl::request_pause() {
  pause_requested_.store(true);
  wake();
}

bool ReaderControl::wait_parked(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // A reader resumed but not yet woken when the pause was asked again is still in its park, and
  // stays there.
  return changed_.wait_until(lock, deadline, [&] { return parked_; });
}

bool ReaderControl::pause(std::chrono::milliseconds timeout) {
  request_pause();
  return wait_parked(std::chrono::steady_clock::now() + timeout);
}

void ReaderControl::resume() {
  {
    // Under the lock, so that a reader looking at the control sees the change.
    std::lock_guard lock(mutex_);
    pause_requested_.store(false);
  }
  changed_.notify_all();
  wake();
}

void ReaderControl::mark_ended() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool ReaderControl::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A parked reader records nothing until it is resumed, so there is nothing to wait for; one
  // resumed but not yet woken is about to record again.
  return changed_.wait_for(lock, timeout, [&] { return ended_ || (parked_ && pause_requested_.load()); });
}

}  // namespace zorvane::daemon::terminal
