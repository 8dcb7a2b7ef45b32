/*
 * Both functions make a steady timer on the calling coroutine's executor and await it, one with an
 * absolute deadline and one with a duration.
 */
#include "async/sleep.hpp"

namespace zorvane::async {

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zorvane::async
