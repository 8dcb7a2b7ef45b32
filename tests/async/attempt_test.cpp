/*
 * Runs coroutines on a fresh io_context to check attempt<E>. Awaiting it yields an Attempt that
 * holds either the task's value or, when the task threw E, that error's text; exceptions of other
 * types still propagate. Each helper task first pauses on a 1 ms timer, so its result or throw
 * comes after a real suspension.
 */
#include "async/attempt.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace zorvane::async {
namespace {

using namespace std::chrono_literals;

struct Ours : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Spawns the task, runs the context until no work is left, then returns the value or rethrows what
// the task threw through the future.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

Task<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<int> value_after_pause(int value) {
  co_await pause();
  co_return value;
}

Task<int> throws_after_pause(std::string text) {
  co_await pause();
  throw Ours(text);
}

Task<void> throws_foreign() {
  co_await pause();
  throw std::logic_error("foreign");
}

TEST(Attempt, CarriesTheValueOrTheCaughtErrorsTextAndTheCallerMayAwaitAfterAFailure) {
  const auto outcome = run([]() -> Task<std::string> {
    auto good = value_after_pause(7);
    Attempt<int> value = co_await attempt<Ours>(std::move(good));
    auto bad = throws_after_pause("step failed");
    Attempt<int> failed = co_await attempt<Ours>(std::move(bad));
    if (!failed) co_await pause();  // what the helper is for
    // ok() converts to 1 or 0, so a held 7 and a failure give "1" + "7" + "/" + "0" + "step
    // failed", the expected string.
    co_return std::to_string(value.ok()) + std::to_string(*value) + "/" + std::to_string(failed.ok()) +
        failed.failure();
  }());
  EXPECT_EQ(outcome, "17/0step failed");
}

TEST(Attempt, LetsErrorsOfOtherTypesPassThrough) {
  auto outcome = []() -> Task<bool> {
    auto step = throws_foreign();
    const Attempt<void> done = co_await attempt<Ours>(std::move(step));
    co_return done.ok();
  };
  // logic_error is not Ours, so attempt rethrows it; it leaves the outer task and reaches run
  // through future.get().
  EXPECT_THROW(run(outcome()), std::logic_error);
}

TEST(Attempt, KeepsACoroutineLambdaAndWhatItOwnsAliveUntilItsTaskEnds) {
  const auto outcome = run([]() -> Task<std::string> {
    auto owned = std::make_shared<std::string>("kept");
    auto step = [owned = std::move(owned)]() -> Task<void> {
      co_await pause();
      if (*owned != "kept") throw std::logic_error("capture lost");
      throw Ours("read " + *owned);
    };
    // The lambda itself is passed, not a task made from it, so attempt must keep the closure and
    // its shared_ptr alive while the task waits on the timer, or the capture check would throw
    // logic_error instead of Ours.
    const Attempt<void> done = co_await attempt<Ours>(std::move(step));
    co_return done.ok() ? std::string("ok") : done.failure();
  }());
  EXPECT_EQ(outcome, "read kept");
}

}  // namespace
}  // namespace zorvane::async
