#pragma once

// A bound on a wait for a peer: the task raced against a timer, on a strand of its own.

#include "async/asio.hpp"
#include "async/sleep.hpp"
#include "async/strand.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace zorvane::async {

namespace detail {

// What a raced task ended with, as a value: a side of `||` that throws makes it wait the other out.
template <class T>
struct Ended {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
Task<Ended<T>> caught(Task<T> task) {
  Ended<T> ended;
  try {
    ended.value.emplace(co_await std::move(task));
  } catch (...) {
    ended.error = std::current_exception();
  }
  co_return ended;
}

template <class T>
Task<std::variant<Ended<T>, std::monostate>> race(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (caught(std::move(task)) || sleep_for(limit));
}

}  // namespace detail

// Awaits `task` for `limit` at most: its value, or nothing once the time ran out first (the task
// is then cancelled; a stream it was reading or writing is left part-way and should be closed).
// What the task throws reaches the caller as soon as it is thrown.
template <class T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> task) {
  const auto executor = co_await asio::this_coro::executor;
  std::variant<detail::Ended<T>, std::monostate> raced =
      co_await asio::co_spawn(new_strand(executor), detail::race(std::move(task), limit), asio::use_awaitable);
  if (std::holds_alternative<std::monostate>(raced)) co_return std::nullopt;
  detail::Ended<T>& ended = std::get<0>(raced);
  if (ended.error) std::rethrow_exception(ended.error);
  co_return std::move(ended.value);
}

}  // namespace zorvane::async
