#include "terminal_cli/signal_listeners.hpp"

#include "util/error.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace zorvane::terminal_cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> listen(std::shared_ptr<SignalListeners::State> state) {
  for (;;) {
    auto [error, number] = co_await state->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error || state->closed) co_return;
    if (number == SIGWINCH) {
      state->resized = true;
    } else {
      state->stop = true;
    }
    state->wake.expires_at(Clock::time_point::min());
  }
}

}  // namespace

SignalListeners::State::State(const asio::any_io_executor& executor)
    : signals(executor), wake(executor, Clock::time_point::max()) {}

SignalListeners::SignalListeners(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {
  add(SIGWINCH, "failed to watch terminal resizing: ");
  add(SIGTERM, "failed to watch termination: ");
  add(SIGHUP, "failed to watch terminal hangup: ");
  asio::co_spawn(executor, listen(state_), asio::detached);
}

SignalListeners::~SignalListeners() {
  state_->closed = true;
  boost::system::error_code ignored;
  state_->signals.clear(ignored);
  state_->signals.cancel(ignored);
  state_->wake.cancel();
}

void SignalListeners::add(int number, const char* failure) {
  boost::system::error_code error;
  state_->signals.add(number, error);
  if (error) throw util::Error(failure + util::os_error_text(error.value()));
}

}  // namespace zorvane::terminal_cli
