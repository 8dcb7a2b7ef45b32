#pragma once

// Running blocking work (SQLite, file-system walks) on a separate executor from a coroutine, so
// the event loop keeps serving while it runs.

#include "async/asio.hpp"
#include "async/condition.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvane::async {

// Runs f() on `pool` and resumes the caller on its own executor with the result; an exception
// thrown by f reaches the caller. The work cannot be cancelled, so the caller's cancellation slot
// is not handed to it: the pool thread would clear that slot while the resumed caller, on its own
// thread, releases it.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto work = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(pool, std::move(work),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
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
    asio::post(pool, [batch, i, job = std::move(jobs[i])]() mutable {
      std::optional<R> result;
      std::exception_ptr error;
      try {
        result.emplace(job());
      } catch (...) {
        error = std::current_exception();
      }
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
