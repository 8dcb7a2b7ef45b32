#pragma once

// Running blocking work (SQLite, file-system walks) on a separate executor from a coroutine, so
// the event loop keeps serving while it runs.

#include "async/asio.hpp"
#include "async/condition.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvane::async {

namespace detail {

// Starts f on the pool; the pool thread that ran it destroys it and hands the outcome straight to
// the caller's executor. (co_spawn would post once more within the pool before that, waking a
// second pool thread for nothing.) The caller's cancellation slot is never touched off the
// caller's thread: the work cannot be cancelled, and the handler clears the slot itself once
// resumed.
template <class R>
struct StartOnPool {
  asio::any_io_executor pool;

  template <class Handler, class F>
  void operator()(Handler handler, F f) const {
    auto caller = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // On the heap, so that only this one copy holds the work's captures: asio moves its handlers
    // on their way to a thread, and moving a lambda copies what it captured as const, leaving a
    // copy in each moved-from wrapper until that wrapper goes, after the caller may have resumed.
    asio::post(pool, [handler = std::move(handler), work = std::make_unique<F>(std::move(f)),
                      caller = std::move(caller)]() mutable {
      std::exception_ptr failure;
      std::optional<R> value;
      try {
        value.emplace((*work)());
      } catch (...) {
        // Whatever f throws reaches the caller.
        failure = std::current_exception();
      }
      // What the work holds goes before the caller resumes, not while it runs on.
      work.reset();
      asio::dispatch(caller, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      });
    });
  }
};

// Calls f and gives a value even for void, so one start serves both.
template <class F>
struct AsValue {
  F f;
  bool operator()() {
    f();
    return true;
  }
};

}  // namespace detail

// Runs f() on `pool` and resumes the caller on its own executor with the result; an exception
// thrown by f reaches the caller. One pool thread is woken, and it wakes the caller's.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  // Named, not temporaries of the awaited call: g++ 12 destroys those twice.
  if constexpr (std::is_void_v<R>) {
    detail::StartOnPool<bool> start{std::move(pool)};
    detail::AsValue<F> work{std::move(f)};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<bool>)>(
        std::move(start), asio::use_awaitable, std::move(work));
  } else {
    detail::StartOnPool<R> start{std::move(pool)};
    std::optional<R> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
            std::move(start), asio::use_awaitable, std::move(f));
    co_return std::move(*value);
  }
}

// Runs every job on `pool` at once and resumes the caller once all have ended, with their
// results in the jobs' order. When any threw, what the first of them (in that order) threw is
// rethrown, after all have ended; the results of the others are dropped.
template <class F>
Task<std::vector<std::invoke_result_t<F&>>> run_blocking_all(asio::any_io_executor pool, std::vector<F> jobs) {
  using R = std::invoke_result_t<F&>;
  struct Batch {
    Condition changed;
    std::vector<std::optional<R>> results;
    std::vector<std::exception_ptr> errors;
    std::size_t remaining = 0;
  };
  auto batch = std::make_shared<Batch>();
  batch->results.resize(jobs.size());
  batch->errors.resize(jobs.size());
  batch->remaining = jobs.size();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // On the heap and released before the batch is told, as in run_blocking.
    asio::post(pool, [batch, i, job = std::make_unique<F>(std::move(jobs[i]))]() mutable {
      std::optional<R> result;
      std::exception_ptr error;
      try {
        result.emplace((*job)());
      } catch (...) {
        error = std::current_exception();
      }
      job.reset();
      batch->changed.update([&] {
        batch->results[i] = std::move(result);
        batch->errors[i] = std::move(error);
        --batch->remaining;
      });
    });
  }
  auto all_ended = [batch] { return batch->remaining == 0; };
  co_await batch->changed.wait(all_ended);
  for (const std::exception_ptr& error : batch->errors) {
    if (error) std::rethrow_exception(error);
  }
  std::vector<R> results;
  results.reserve(batch->results.size());
  for (std::optional<R>& result : batch->results) results.push_back(std::move(*result));
  co_return results;
}

}  // namespace zorvane::async
