#include "async/signal_queue.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::async {
namespace {

using namespace std::chrono_literals;

// Runs the loop's coroutine on one thread until it ends; the sources run on the same context.
template <class Body>
void run_loop(Body body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    finished = true;
  });
  io.run_for(10s);
  ASSERT_TRUE(finished) << "the loop did not end";
}

// What the loop saw, in order: a source's values and the tick's.
TEST(SignalQueue, ASourceThatWaitsSendsItsNextSignalOnlyOnceTheLoopDealtWithTheLast) {
  auto sent = std::make_shared<int>(0);
  std::vector<std::string> seen;
  run_loop([&](asio::any_io_executor executor) -> Task<void> {
    SignalQueue<int> queue(executor);
    auto source = [](SignalQueue<int>::Sender send, std::shared_ptr<int> count) -> Task<void> {
      for (int i = 1; i <= 3; ++i) {
        ++*count;
        co_await send.send_and_wait(i);
      }
    };
    queue.add_source(source(queue.sender(), sent));
    for (int expected = 1; expected <= 3; ++expected) {
      std::optional<int> value = co_await queue.next();
      EXPECT_EQ(value, expected);
      // However long the loop takes over it, the source waits.
      for (int turn = 0; turn < 20; ++turn)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_EQ(*sent, expected);
      seen.push_back(std::to_string(*value));
    }
    co_await queue.stop();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

// About time passing: a tick that falls due many times while the loop is busy arrives once.
TEST(SignalQueue, ATickTheLoopHasNotTakenIsNotSentAgain) {
  run_loop([&](asio::any_io_executor executor) -> Task<void> {
    SignalQueue<std::string> queue(executor);
    queue.add_tick("tick", 1ms, /*first_now=*/true);
    // Busy for many periods, without taking anything.
    asio::steady_timer busy(executor, 50ms);
    co_await busy.async_wait(asio::use_awaitable);
    queue.send("after");
    EXPECT_EQ(co_await queue.next(), "tick");
    EXPECT_EQ(co_await queue.next(), "after");
    co_await queue.stop();
  });
}

// stop() returns only once every source has ended, so sources may use what the loop owns; what
// was sent before the close is still handed out, then nothing.
TEST(SignalQueue, StopEndsEverySourceBeforeItReturns) {
  run_loop([&](asio::any_io_executor executor) -> Task<void> {
    auto alive = std::make_shared<int>(0);
    SignalQueue<int> queue(executor);
    struct Alive {
      std::shared_ptr<int> count;
      explicit Alive(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
      ~Alive() { --*count; }
    };
    auto forever = [](std::shared_ptr<int> count) -> Task<void> {
      Alive guard(std::move(count));
      asio::steady_timer never(co_await asio::this_coro::executor, 24h);
      co_await never.async_wait(asio::use_awaitable);
    };
    queue.add_source(forever(alive));
    queue.add_source(forever(alive));
    queue.send(7);
    co_await asio::post(executor, asio::use_awaitable);
    EXPECT_EQ(*alive, 2);
    co_await queue.stop();
    EXPECT_EQ(*alive, 0);
    EXPECT_EQ(co_await queue.next(), 7);
    EXPECT_EQ(co_await queue.next(), std::nullopt);
  });
}

}  // namespace
}  // namespace zorvane::async
