#pragma once

// Running blocking work (SQLite, file-system walks) on a separate executor from a coroutine, so
// the event loop keeps serving while it runs.

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <type_traits>
#include <utility>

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

}  // namespace zorvane::async
