#pragma once

#include "async/asio.hpp"
#include "daemon/terminal/runtime.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::daemon::terminal::test {

inline constexpr std::chrono::seconds kDeadline{20};

// Runs the task on its own io_context until it completes or `limit` passes; none on time-out.
template <class T>
std::optional<T> run_with_deadline(async::Task<T> task, std::chrono::milliseconds limit = kDeadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = async::asio;
  asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(
      context,
      [&]() -> async::Task<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
      },
      asio::detached);
  context.run();
  return result;
}

// The next terminal event, or none when none arrives in time.
std::optional<TerminalEvent> next_event(TerminalEventSender& events, std::chrono::milliseconds limit = kDeadline);

// Everything the terminal's history retains, concatenated.
std::string history_text(TerminalRuntime& runtime);

// Waits until the retained output satisfies the predicate; false on time-out.
bool wait_for_history(TerminalRuntime& runtime, const std::function<bool(const std::string&)>& predicate,
                      std::chrono::milliseconds limit = kDeadline);
// Waits until the retained output contains the text.
bool wait_for_output(TerminalRuntime& runtime, const std::string& text, std::chrono::milliseconds limit = kDeadline);

// Waits for the terminal's closed flag.
bool wait_closed(TerminalRuntime& runtime, std::chrono::milliseconds limit = kDeadline);

// The text of one visible row of the terminal's screen, without trailing blanks.
std::string screen_row(TerminalRuntime& runtime, std::uint16_t row);

// An event loop on a thread of its own, where terminals read their output.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  async::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  async::asio::io_context io_;
  async::asio::executor_work_guard<async::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// Spawns terminals with a predictable shell and home, and stops whatever is left at the end.
class TerminalFixture {
 public:
  TerminalFixture();
  ~TerminalFixture();

  std::shared_ptr<TerminalRuntime> spawn(const std::optional<std::string>& command, std::uint16_t rows = 24,
                                         std::uint16_t cols = 80, const std::string& id = "term-1");

  // First, so that it goes last: the terminals' readers run there.
  LoopThread loop;
  zorvane::test::TempDir dir;
  // SHELL and HOME, given back at the end.
  zorvane::test::ScopedEnv environment;
  TerminalEventSender events;
  std::vector<std::shared_ptr<TerminalRuntime>> runtimes;
};

}  // namespace zorvane::daemon::terminal::test
