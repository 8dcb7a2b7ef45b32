#include "daemon/terminal/reader_control.hpp"

#include "util/error.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zorvane::daemon::terminal {

ReaderControl::ReaderControl(bool pause_requested)
    : pause_requested_(pause_requested), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) {
    throw util::Error(std::string("failed to create terminal reader wake-up: ") +
                      util::IoError::last_os_error().what());
  }
}

void ReaderControl::clear_wake() {
  std::uint64_t count = 0;
  // Non-blocking: nothing to drain is no failure.
  (void)!::read(wake_.get(), &count, sizeof count);
}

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

void ReaderControl::request_pause() {
  pause_requested_.store(true);
  const std::uint64_t one = 1;
  // The counter cannot overflow from these writes; a failure would only leave the reader to
  // notice the request after its current wait.
  (void)!::write(wake_.get(), &one, sizeof one);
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
    // Under the lock, so that a reader between its check and its wait still sees the change.
    // Only the reader clears parked_, when it leaves its park: a pause asked again before it
    // woke finds it still parked.
    std::lock_guard lock(mutex_);
    pause_requested_.store(false);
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
  // A parked reader records nothing until it is resumed, so there is nothing to wait for; one
  // resumed but not yet woken is about to record again.
  return changed_.wait_for(lock, timeout, [&] { return ended_ || (parked_ && pause_requested_.load()); });
}

}  // namespace zorvane::daemon::terminal
