/*
 * Checks that async_connect_unix waits on the event loop, rather than blocking its thread, while a
 * Unix listener's backlog is full. The connect succeeds once one pending connection is accepted,
 * and otherwise throws a TimedOut IoError at its deadline. connect_to_full_backlog runs the
 * connecting coroutine and a 50 ms timer coroutine on one io_context, and reports the result text,
 * whether the timer ran first and the elapsed time. Other failures, such as a missing socket file,
 * carry the operating system's error text.
 */
#include "daemon_api/client/unix_connect_async.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::daemon_api::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Connections that fill the listener's backlog: the next connect would wait.
std::vector<util::UniqueFd> fill_backlog(const std::filesystem::path& path) {
  const sockaddr_un address = unix_socket_address(path);
  std::vector<util::UniqueFd> held;
  // Non-blocking sockets make a full backlog show up as an immediate EAGAIN instead of a hang. The
  // 64 attempts cap the loop, and reaching the cap means the full state the tests rely on never
  // happened.
  for (int i = 0; i < 64; ++i) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      // The returned descriptors are what keep the backlog full, so the caller must hold them for
      // as long as it needs the connect to wait.
      return held;
    }
    held.push_back(std::move(fd));
  }
  ADD_FAILURE() << "the backlog never filled";
  return held;
}

// Connects on a one-thread loop while the backlog is full; after 50 ms a timer on the same loop
// records that it ran, then accepts one waiting connection when `accept_then` is set.
struct Outcome {
  std::string result;
  bool loop_served_meanwhile = false;
  Clock::duration took{};
};
Outcome connect_to_full_backlog(bool accept_then, Clock::duration budget) {
  test::TempDir temp;
  const std::filesystem::path path = temp.path() / "s.sock";
  util::UniqueFd listener = test::listen_at(path, /*backlog=*/0);
  // `held` must outlive loop.run(). Closing these sockets early would free room and let the
  // connect succeed without the accept.
  std::vector<util::UniqueFd> held = fill_backlog(path);
  Outcome outcome;
  asio::io_context loop;
  // The deadline is `started + budget`, and `took` is measured from the same instant, so the two
  // can be compared directly.
  const auto started = Clock::now();
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          UnixSocket socket = co_await async_connect_unix(path, started + budget);
          outcome.result = socket.is_open() ? "connected" : "closed";
        } catch (const util::IoError& error) {
          // Errors other than a timeout keep their message, so an unexpected failure shows up as
          // readable text in the EXPECT_EQ.
          outcome.result = error.kind() == util::IoErrorKind::TimedOut ? "timed out" : error.what();
        }
        outcome.took = Clock::now() - started;
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(loop, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        // An empty result at 50 ms means the connect was still pending while this same
        // single-threaded loop ran the timer, so it was suspended, not blocking.
        outcome.loop_served_meanwhile = outcome.result.empty();
        if (accept_then) {
          // Accepting one pending connection frees a backlog slot for the waiting connect. The
          // accepted descriptor closes at the end of this block.
          util::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
      },
      asio::detached);
  loop.run();
  return outcome;
}

TEST(AsyncConnectUnix, WaitsOutAFullBacklogOnATimerAndConnectsOnceThereIsRoom) {
  const Outcome outcome = connect_to_full_backlog(/*accept_then=*/true, 2s);
  EXPECT_EQ(outcome.result, "connected");
  EXPECT_TRUE(outcome.loop_served_meanwhile);
  EXPECT_LT(outcome.took, 1s);
}

TEST(AsyncConnectUnix, FullBacklogTimesOutAtTheDeadline) {
  const Outcome outcome = connect_to_full_backlog(/*accept_then=*/false, 300ms);
  EXPECT_EQ(outcome.result, "timed out");
  EXPECT_TRUE(outcome.loop_served_meanwhile);
  EXPECT_GE(outcome.took, 300ms);
}

TEST(AsyncConnectUnix, FailuresAreThoseOfTheBlockingConnect) {
  test::TempDir temp;
  asio::io_context loop;
  std::string failure;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          co_await async_connect_unix(temp.path() / "absent.sock", Clock::now() + 1s);
        } catch (const util::IoError& error) {
          failure = error.what();
        }
      },
      asio::detached);
  loop.run();
  // ENOENT is errno 2, and the message pairs its system text with the number.
  EXPECT_EQ(failure, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorvane::daemon_api::client
