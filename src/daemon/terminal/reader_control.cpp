#include "daemon/terminal/reader_control.hpp"

namespace zorvane::daemon::terminal {

void ReaderControl::park_while_requested() {
  if (!pause_requested_.load()) {
    return;
  }
  std::unique_lock lock(mutex_);
  parked_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !pause_requested_.load(); });
  parked_ = false;
  changed_.notify_all();
}

bool ReaderControl::pause(std::chrono::milliseconds timeout) {
  pause_requested_.store(true);
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return parked_; });
}

void ReaderControl::resume() {
  pause_requested_.store(false);
  {
    std::lock_guard lock(mutex_);
    parked_ = false;
  }
  changed_.notify_all();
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
  // A parked reader records nothing until it is resumed, so there is nothing to wait for.
  return changed_.wait_for(lock, timeout, [&] { return ended_ || parked_; });
}

}  // namespace zorvane::daemon::terminal
