#pragma once

// C++ forbids co_await inside a catch block, so a coroutine that must await something because a
// step failed (a clean-up, a pause before a retry, an answer to write) cannot do it where it
// catches. attempt() runs the step and hands back what it produced or why it failed; the caller
// acts on that after the step, where it may await.
//
//   const async::Attempt<Prepared> prepared = co_await async::attempt<util::Error>(std::move(step));
//   if (!prepared) {
//     co_await undo();
//     throw util::Error(prepared.failure());
//   }

#include "async/asio.hpp"

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zorvane::async {

// What a step run by attempt() produced, or the display text (what()) of the error it threw.
template <class T>
class Attempt {
 public:
  static Attempt succeeded(T value) { return Attempt(std::move(value), {}); }
  static Attempt failed(std::string text) { return Attempt(std::nullopt, std::move(text)); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  // The failure's text; only when !ok().
  const std::string& failure() const { return failure_; }

 private:
  Attempt(std::optional<T> value, std::string failure) : value_(std::move(value)), failure_(std::move(failure)) {}

  std::optional<T> value_;
  std::string failure_;
};

template <>
class Attempt<void> {
 public:
  static Attempt succeeded() { return Attempt(std::nullopt); }
  static Attempt failed(std::string text) { return Attempt(std::move(text)); }

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& failure() const { return *failure_; }

 private:
  explicit Attempt(std::optional<std::string> failure) : failure_(std::move(failure)) {}

  std::optional<std::string> failure_;
};

namespace detail {

template <class T>
struct TaskResult;
template <class T>
struct TaskResult<Task<T>> {
  using type = T;
};

}  // namespace detail

// Awaits `task`. An E it throws becomes a failed Attempt carrying its what(); any other error
// passes through.
template <class E, class T>
Task<Attempt<T>> attempt(Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Attempt<void>::succeeded();
    } else {
      co_return Attempt<T>::succeeded(co_await std::move(task));
    }
  } catch (const E& error) {
    co_return Attempt<T>::failed(error.what());
  }
}

// Calls `step` (a coroutine lambda, kept alive here while its task runs) and awaits its task as
// above. Name the lambda before passing it: g++ 12 destroys a temporary with a destructor inside
// an awaiting expression twice.
template <class E, class F>
requires std::invocable<F&> Task<Attempt<typename detail::TaskResult<std::invoke_result_t<F&>>::type>> attempt(F step) {
  std::invoke_result_t<F&> task = step();
  co_return co_await attempt<E>(std::move(task));
}

}  // namespace zorvane::async
