/*
 * Watches SIGWINCH, SIGTERM and SIGHUP through one asio signal_set, whose single pending wait is
 * renewed after each signal. The handler records the signal in the shared State and wakes the
 * attachment's loop. The destructor marks the state closed, removes the signals and cancels the
 * wait, so a handler still queued returns without waiting again.
 */
#include "terminal_cli/signal_listeners.hpp"

#include "util/error.hpp"

#include <csignal>

namespace zorvane::terminal_cli {

namespace asio = boost::asio;

namespace {

// The handler holds its own share of the state, so it can run after the owner is gone.
void listen(std::shared_ptr<SignalListeners::State> state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int number) {
    if (error || state->closed) return;
    if (number == SIGWINCH) {
      state->resized = true;
    } else {
      state->stop = true;
    }
    state->wake->notify();
    // The loop runs at once and may have let the listeners go.
    if (!state->closed) listen(state);
  });
}

}  // namespace

SignalListeners::State::State(const asio::any_io_executor& executor, std::shared_ptr<async::LoopNotify> wake)
    : signals(executor), wake(std::move(wake)) {}

SignalListeners::SignalListeners(const asio::any_io_executor& executor, std::shared_ptr<async::LoopNotify> wake)
    : state_(std::make_shared<State>(executor, std::move(wake))) {
  add(SIGWINCH, "failed to watch terminal resizing: ");
  add(SIGTERM, "failed to watch termination: ");
  add(SIGHUP, "failed to watch terminal hangup: ");
  listen(state_);
}

SignalListeners::~SignalListeners() {
  state_->closed = true;
  boost::system::error_code ignored;
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
}

void SignalListeners::add(int number, const char* failure) {
  boost::system::error_code error;
  state_->signals.add(number, error);
  if (error) throw util::Error(failure + util::os_error_text(error.value()));
}

}  // namespace zorvane::terminal_cli
