// Strands for the coroutines of a role: the sides of an `||` or `&&` run as coroutines of their
// own, and on a loop of several threads they must never run at the same time (a cancellation from
// one side can otherwise be lost by the other, leaving the wait unfinished for good).
#include "async/runtime.hpp"
#include "async/strand.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace zorvane::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Busy for a while, many times over, yielding in between; notes any moment another was busy too.
Task<void> busy(std::atomic<int>& active, std::atomic<bool>& overlapped) {
  for (int step = 0; step < 200; ++step) {
    if (++active > 1) overlapped = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
    --active;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

TEST(Strands, TheSidesOfAWaitInARoleNeverRunAtTheSameTime) {
  Runtime runtime(4, 1);
  std::atomic<int> active = 0;
  std::atomic<bool> overlapped = false;
  runtime.block_on([&](asio::any_io_executor) -> Task<void> {
    co_await (busy(active, overlapped) && busy(active, overlapped) && busy(active, overlapped));
  });
  EXPECT_FALSE(overlapped);
}

TEST(Strands, ANewStrandIsNeverNestedInTheStrandItComesFrom) {
  using Loop = asio::io_context::executor_type;
  asio::io_context io;
  const asio::any_io_executor first = new_strand(io.get_executor());
  const asio::any_io_executor second = new_strand(first);
  EXPECT_NE(first, second);
  for (const asio::any_io_executor& strand :
       {first, second, new_strand(asio::make_strand(asio::any_io_executor(io.get_executor())))}) {
    ASSERT_NE(strand.target<asio::strand<Loop>>(), nullptr);
    EXPECT_EQ(strand.target<asio::strand<Loop>>()->get_inner_executor(), io.get_executor());
  }
}

}  // namespace
}  // namespace zorvane::async
