#pragma once

// Strands. Every coroutine that waits with `||` must run on one: the operators start each side as
// a coroutine of its own on the caller's executor, and cancel the losing side from the winner's
// completion; on a loop run by several threads without a strand both run at the same time, and a
// cancellation that arrives while the loser is starting its wait is lost, leaving the `||` waiting
// for good.

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace zorvane::async {

// A strand of its own on the loop beneath `executor`, never one nested in the strand `executor`
// may already be: that would run the new work one piece at a time with everything on the old one.
inline asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  using Loop = asio::io_context::executor_type;
  if (const auto* loop = executor.target<Loop>()) return asio::make_strand(*loop);
  if (const auto* strand = executor.target<asio::strand<Loop>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return new_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

}  // namespace zorvane::async
