#include "daemon/server/stop_sequence.hpp"

#include "async/blocking.hpp"
#include "async/sleep.hpp"
#include "error/error.hpp"
#include "util/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <system_error>
#include <vector>

namespace zorvane::daemon::server {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

async::Task<void> stop_terminals(const SharedState& state) {
  const TerminalMap terminals = co_await state->runtimes.terminals();
  std::vector<std::shared_ptr<terminal::TerminalRuntime>> owned;
  for (const auto& entry : terminals) owned.push_back(entry.second);
  // All at once, off the event loop; a terminal that will not stop is left as it is.
  auto stop_all = [owned = std::move(owned)] {
    std::vector<terminal::TerminalRuntime*> terminals;
    for (const auto& terminal : owned) terminals.push_back(terminal.get());
    (void)terminal::TerminalRuntime::stop_all(terminals);
  };
  co_await async::run_blocking(state->blocking, std::move(stop_all));
}

// How long the streams of stopped terminals get to tell their clients of the end.
constexpr std::chrono::seconds kStreamsEndWait{2};

}  // namespace

async::Task<void> run_stop_sequence(SharedState state) {
  const bool handed_off = state->handed_off.load();
  if (!handed_off) {
    co_await stop_terminals(state);
    // An attached client is told its terminal ended before the daemon goes, not left to find
    // the connection gone.
    co_await (state->terminal_streams->none_active() || async::sleep_for(kStreamsEndWait));
  }

  std::optional<std::string> failure;
  try {
    const RuntimeTable::Saves saves = co_await state->runtimes.save_catalog();
    co_await saves.written();
  } catch (const error::Error& error) {
    failure = std::string("failed to save runtime catalog: ") + error.what();
  }
  try {
    co_await state->run_service->persist();
  } catch (const error::Error& error) {
    if (!failure) failure = std::string("failed to save run catalog: ") + error.what();
  }
  if (!handed_off) {
    std::error_code ignored;
    std::filesystem::remove(state->paths.metadata(), ignored);
  }
  {
    std::shared_ptr<daemon_api::socket::OwnedSocket> listener;
    {
      auto current = co_await state->public_socket.read();
      listener = *current;
    }
    try {
      if (listener) listener->cleanup();
    } catch (const error::Error&) {
    }
  }
  if (failure) throw util::Error(*failure);
}

}  // namespace zorvane::daemon::server
