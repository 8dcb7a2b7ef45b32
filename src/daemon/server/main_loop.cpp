#include "daemon/server/main_loop.hpp"

#include "async/accept.hpp"
#include "async/signal_queue.hpp"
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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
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
// Everything the loop acts on arrives through one queue, fed by one task per source.
using LoopSignal = std::variant<terminal::TerminalEvent, Tick, Shutdown, Fatal>;
using LoopQueue = async::SignalQueue<LoopSignal>;
using Send = LoopQueue::Sender;

bool cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A connection's failure concerns that connection alone: one line in the daemon's log where it ends.
async::Task<void> serve_detached(SharedState state, Stream stream) {
  const std::optional<std::string> failure = co_await serve_connection(std::move(state), std::move(stream));
  if (failure) report_failure("connection failed: " + *failure);
}

void report_accept_failure(const boost::system::error_code& error) {
  report_failure(std::string("daemon accept failed: ") + util::io_error_from(error).what());
}

async::Task<void> accept_connections(SharedState state, Send send) {
  try {
    for (;;) {
      std::shared_ptr<daemon_api::socket::OwnedSocket> listener;
      {
        auto current = co_await state->public_socket.read();
        listener = *current;
      }
      // A new listener (after a failed replacement) is picked up on the next pass.
      auto generation = state->socket_generation.subscribe();
      // Transient failures are logged and retried inside; any other ends the daemon.
      auto accept_or_replaced = async::accept_one(listener->listener(), &report_accept_failure) || generation.changed();
      auto outcome = co_await std::move(accept_or_replaced);
      if (outcome.index() == 1) continue;
      auto [error, stream] = std::get<0>(std::move(outcome));
      if (error == asio::error::operation_aborted) co_return;  // the loop has ended
      if (error) {
        send(Fatal{std::string("daemon accept failed: ") + util::io_error_from(error).what()});
        co_return;
      }
      // The accepted socket is on a strand of its own: the connection runs there.
      const asio::any_io_executor strand = stream.get_executor();
      asio::co_spawn(strand, serve_detached(state, std::move(stream)), asio::detached);
    }
  } catch (const std::exception& error) {
    // Boost's system_error included: the loop's end cancels the accept.
    if (!cancelled(std::current_exception())) send(Fatal{std::string("daemon accept failed: ") + error.what()});
  }
}

async::Task<void> forward_terminal_events(SharedState state, Send send) {
  for (;;) {
    std::optional<terminal::TerminalEvent> event = co_await state->terminal_events.recv();
    if (!event) co_return;
    send(std::move(*event));
  }
}

async::Task<void> wait_shutdown(SharedState state, Send send) {
  co_await state->shutdown.notified();
  send(Shutdown{});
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

// Whether the next tick has agent sessions or active runs to watch.
async::Task<bool> anything_registered(SharedState state) {
  const RuntimeTable::AgentSnapshot agents = co_await state->runtimes.agents();
  if (!agents.agents.empty()) co_return true;
  const std::vector<daemon_api::protocol::RunDescriptor> runs = co_await state->run_service->active_runs();
  co_return !runs.empty();
}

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

// Ticks in a row with nothing to watch before the interval waits for new work: time for saves
// that a terminal event started to end, since their failure is seen by a tick.
constexpr int kIdleTicksBeforeWaiting = 4;

// The housekeeping interval: on multiples of the period from the start, the first at once, one
// late tick for a loop busy past several. After a few ticks with nothing to watch it waits until
// something is added, so a daemon of idle terminals sleeps. `watching` is the loop's answer
// after each tick.
async::Task<void> housekeeping_ticks(SharedState state, Send send, std::shared_ptr<std::atomic<bool>> watching) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  int idle_ticks = 0;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    async::Watch<std::uint64_t>::Receiver added = state->housekeeping_work.subscribe();
    const std::uint64_t added_before = added.get();
    co_await send.send_and_wait(Tick{});
    const bool nothing_new = !watching->load() && added.get() == added_before;
    idle_ticks = nothing_new ? idle_ticks + 1 : 0;
    if (idle_ticks >= kIdleTicksBeforeWaiting) {
      co_await added.changed();
      idle_ticks = 0;
    }
    const auto now = std::chrono::steady_clock::now();
    next += kTickPeriod;
    if (next <= now) next += ((now - next) / kTickPeriod + 1) * kTickPeriod;
  }
}

// Runs on the strand of the source tasks. Returns when the shutdown notification came.
async::Task<void> loop(SharedState state, LoopQueue& queue, std::shared_ptr<std::atomic<bool>> watching) {
  SaveFailures failures;
  for (;;) {
    std::optional<LoopSignal> signal = co_await queue.next();
    if (!signal) co_return;  // never closed while the loop runs
    if (auto* event = std::get_if<terminal::TerminalEvent>(&*signal)) {
      try {
        co_await apply_terminal_event(state, std::move(*event));
      } catch (const error::Error& error) {
        failures.failed(error.what());
      }
      // Its saves may fail later, where only a tick sees it.
      state->housekeeping_work.modify([](std::uint64_t& added) { ++added; });
    } else if (std::holds_alternative<Tick>(*signal)) {
      co_await housekeeping(state, failures);
      // Named, not folded into one expression: g++ 12 mishandles co_await inside ||.
      const bool registered = co_await anything_registered(state);
      watching->store(registered || failures.pending());
    } else if (std::holds_alternative<Shutdown>(*signal)) {
      co_return;
    } else {
      throw util::Error(std::get<Fatal>(*signal).text);
    }
  }
}

}  // namespace

async::Task<void> run_main_loop(SharedState state) {
  const auto strand = async::new_strand(co_await asio::this_coro::executor);
  {
    // The sources end with the queue, when the loop has ended.
    LoopQueue queue(strand);
    queue.add_source(accept_connections(state, queue.sender()));
    queue.add_source(forward_terminal_events(state, queue.sender()));
    auto watching = std::make_shared<std::atomic<bool>>(true);
    queue.add_source(housekeeping_ticks(state, queue.sender(), watching));
    queue.add_source(wait_shutdown(state, queue.sender()));
    auto serve = loop(state, queue, watching);
    co_await asio::co_spawn(strand, std::move(serve), asio::use_awaitable);
  }
  co_await run_stop_sequence(state);
}

}  // namespace zorvane::daemon::server
