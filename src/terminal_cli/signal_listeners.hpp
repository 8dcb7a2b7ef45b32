#pragma once

#include "async/loop_notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <memory>

namespace zorvane::terminal_cli {

// SIGWINCH, SIGTERM and SIGHUP for the life of one attachment. A signal sets its flag and notifies
// the attachment's loop, so one that comes while the loop is busy elsewhere is kept, not lost.
class SignalListeners {
 public:
  struct State {
    State(const boost::asio::any_io_executor& executor, std::shared_ptr<async::LoopNotify> wake);
    boost::asio::signal_set signals;
    // The attachment's one wait, which its other sources notify too.
    std::shared_ptr<async::LoopNotify> wake;
    bool resized = false;
    // SIGTERM or SIGHUP.
    bool stop = false;
    // Set when the listeners go: a signal that came just before must not start another wait,
    // which nothing would end (the loop would never run out of work).
    std::atomic<bool> closed = false;
  };

  // Handlers run on `executor`, the thread of the loop `wake` wakes. Throws util::Error "failed to
  // watch terminal resizing: {}", "failed to watch termination: {}" or "failed to watch terminal
  // hangup: {}".
  SignalListeners(const boost::asio::any_io_executor& executor, std::shared_ptr<async::LoopNotify> wake);
  SignalListeners(const SignalListeners&) = delete;
  SignalListeners& operator=(const SignalListeners&) = delete;
  // The signals get their default handling back.
  ~SignalListeners();

  State& state() { return *state_; }

 private:
  void add(int number, const char* failure);

  // Shared with the pending signal wait, which may complete after this value is gone.
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::terminal_cli
