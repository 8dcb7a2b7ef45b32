#include "daemon/server/main_loop.hpp"

#include "async/channel.hpp"
#include "async/strand.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/diagnostics.hpp"
#include "daemon/server/handlers.hpp"
#include "daemon/server/runtime_status.hpp"
#include "daemon/server/stop_sequence.hpp"
#include "daemon/server/terminal_events.hpp"
#include "error/error.hpp"
#include "util/error.hpp"
#include "util/error_code.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <variant>

namespace zorvane::daemon::server {

namespace {

using boost::asio::experimental::awaitable_operators::operator||;
namespace asio = boost::asio;

struct Tick {};
struct Shutdown {};
struct Fatal {
  std::string text;
};
// Everything the loop acts on arrives through one queue, fed by one task per source, so no
// source's value is ever taken and then dropped by a wait that lost a race.
using LoopSignal = std::variant<terminal::TerminalEvent, Tick, Shutdown, Fatal>;
using LoopQueue = async::Channel<LoopSignal>;

// The source tasks, all on the loop's strand, cancelled together when the loop ends.
struct Sources {
  std::array<asio::cancellation_signal, 4> signals;
  std::atomic<bool> tick_pending{false};

  void cancel() {
    for (auto& signal : signals) signal.emit(asio::cancellation_type::all);
  }
};

bool cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Accept failures that say nothing about the listener itself: the next accept may succeed.
bool transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::interrupted || error == asio::error::try_again || error.value() == ENFILE;
}

async::Task<void> serve_detached(SharedState state, Stream stream) {
  // The outcome of a connection is nobody's business but its own.
  (void)co_await serve_connection(std::move(state), std::move(stream));
}

async::Task<void> accept_connections(SharedState state, LoopQueue queue, asio::any_io_executor connections,
                                     std::shared_ptr<Sources> sources) {
  (void)sources;
  try {
    for (;;) {
      std::shared_ptr<socket::OwnedSocket> listener;
      {
        auto current = co_await state->public_socket.read();
        listener = *current;
      }
      // A new listener (after a failed replacement) is picked up on the next pass.
      auto generation = state->socket_generation.subscribe();
      auto accept_or_replaced =
          listener->listener().async_accept(asio::as_tuple(asio::use_awaitable)) || generation.changed();
      auto outcome = co_await std::move(accept_or_replaced);
      if (outcome.index() == 1) continue;
      auto [error, stream] = std::get<0>(std::move(outcome));
      if (error == asio::error::operation_aborted) co_return;  // the loop has ended
      if (!error) {
        asio::co_spawn(async::new_strand(connections), serve_detached(state, std::move(stream)), asio::detached);
        continue;
      }
      if (!transient_accept_error(error)) {
        queue.send(Fatal{std::string("daemon accept failed: ") + util::io_error_from(error).what()});
        co_return;
      }
      report_failure(std::string("daemon accept failed: ") + util::io_error_from(error).what());
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
    }
  } catch (const std::exception& error) {
    // Boost's system_error included: the loop's end cancels the accept.
    if (!cancelled(std::current_exception())) queue.send(Fatal{std::string("daemon accept failed: ") + error.what()});
  }
}

async::Task<void> forward_terminal_events(SharedState state, LoopQueue queue, std::shared_ptr<Sources> sources) {
  (void)sources;
  for (;;) {
    std::optional<terminal::TerminalEvent> event = co_await state->terminal_events.recv();
    if (!event) co_return;
    queue.send(std::move(*event));
  }
}

// On multiples of the period from the start; a loop busy past several ticks gets one late tick.
async::Task<void> run_ticks(LoopQueue queue, std::shared_ptr<Sources> sources) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    if (!sources->tick_pending.exchange(true)) queue.send(Tick{});
    const auto now = std::chrono::steady_clock::now();
    next += kTickPeriod;
    if (next <= now) next += ((now - next) / kTickPeriod + 1) * kTickPeriod;
  }
}

async::Task<void> wait_shutdown(SharedState state, LoopQueue queue, std::shared_ptr<Sources> sources) {
  (void)sources;
  co_await state->shutdown.notified();
  queue.send(Shutdown{});
}

// Writes every state file again, after an earlier save failed.
async::Task<void> save_state_files(SharedState state) {
  const RuntimeTable::Saves saves = co_await state->runtimes.save_all();
  co_await saves.written();
  co_await state->run_service->persist();
}

// A save that failed is not fatal: the daemon keeps its shells and says so in its log, once per
// distinct failure, and saves everything again at the next tick.
class SaveFailures {
 public:
  void failed(const std::string& text) {
    if (text != last_) report_failure(text);
    last_ = text;
    pending_ = true;
  }
  void succeeded() {
    pending_ = false;
    last_.clear();
  }
  bool pending() const { return pending_; }

 private:
  bool pending_ = false;
  std::string last_;
};

async::Task<void> housekeeping(SharedState state, SaveFailures& failures) {
  std::optional<std::string> failure;
  try {
    if (failures.pending()) co_await save_state_files(state);
    co_await refresh_runtime_status(state);
    co_await refresh_runs(state);
  } catch (const std::exception& error) {
    // The daemon lives through whatever a tick meets, blocking-pool tasks' foreign errors too.
    failure = error.what();
  }
  // Saves nobody awaited (terminal events) fail here.
  if (!failure) failure = state->runtimes.save_failure();
  if (failure) {
    failures.failed(*failure);
  } else {
    failures.succeeded();
  }
}

// Runs on the strand of the source tasks. Returns when the shutdown notification came.
async::Task<void> loop(SharedState state, LoopQueue queue, std::shared_ptr<Sources> sources) {
  SaveFailures failures;
  for (;;) {
    std::optional<LoopSignal> signal = co_await queue.recv();
    if (!signal) co_return;  // never closed while the loop runs
    if (auto* event = std::get_if<terminal::TerminalEvent>(&*signal)) {
      try {
        co_await apply_terminal_event(state, std::move(*event));
      } catch (const error::Error& error) {
        failures.failed(error.what());
      }
    } else if (std::holds_alternative<Tick>(*signal)) {
      sources->tick_pending = false;
      co_await housekeeping(state, failures);
    } else if (std::holds_alternative<Shutdown>(*signal)) {
      sources->cancel();
      co_return;
    } else {
      sources->cancel();
      throw util::Error(std::get<Fatal>(*signal).text);
    }
  }
}

}  // namespace

async::Task<void> run_main_loop(SharedState state) {
  const asio::any_io_executor connections = co_await asio::this_coro::executor;
  const auto strand = async::new_strand(connections);
  auto sources = std::make_shared<Sources>();
  LoopQueue queue;

  asio::co_spawn(strand, accept_connections(state, queue, connections, sources),
                 asio::bind_cancellation_slot(sources->signals[0].slot(), asio::detached));
  asio::co_spawn(strand, forward_terminal_events(state, queue, sources),
                 asio::bind_cancellation_slot(sources->signals[1].slot(), asio::detached));
  asio::co_spawn(strand, run_ticks(queue, sources),
                 asio::bind_cancellation_slot(sources->signals[2].slot(), asio::detached));
  asio::co_spawn(strand, wait_shutdown(state, queue, sources),
                 asio::bind_cancellation_slot(sources->signals[3].slot(), asio::detached));

  auto serve = loop(state, queue, sources);
  co_await asio::co_spawn(strand, std::move(serve), asio::use_awaitable);
  co_await run_stop_sequence(state);
}

}  // namespace zorvane::daemon::server
