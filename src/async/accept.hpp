#pragma once

// Taking connections from a listener, one way for every listener of the system. A failure that
// says nothing about the listener itself (out of descriptors, buffers or memory; a connection
// reset before it was taken; an interrupted call) pauses and accepts again, and never ends
// accepting: running out of descriptors for a moment must not end a server. Any other failure
// ends it and is returned.

#include "async/asio.hpp"
#include "async/strand.hpp"
#include "util/accept_loop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <utility>

namespace zorvane::async {

// The one list of transient accept failures (util::is_transient_accept_errno).
bool is_transient_accept_error(const boost::system::error_code& error);

using util::kAcceptPause;

// Told each transient failure before the pause (for a log line); may be empty.
using AcceptNotice = std::function<void(const boost::system::error_code&)>;

// Where the next connection's socket lives: a strand of its own (Runtime::connection_strand);
// empty: a strand of its own on the acceptor's loop.
using ConnectionPlace = std::function<asio::any_io_executor()>;

template <class Acceptor>
using AcceptedSocket = typename Acceptor::protocol_type::socket;

// One connection from `acceptor`, its socket on a strand of its own (`place`'s). Transient failures
// are told to `notice` and retried after kAcceptPause. Returns the socket with no error, or the
// failure that ends accepting (operation_aborted when cancelled, the pause included).
template <class Acceptor>
Task<std::pair<boost::system::error_code, AcceptedSocket<Acceptor>>> accept_one(Acceptor& acceptor, AcceptNotice notice,
                                                                                ConnectionPlace place = {}) {
  for (;;) {
    const asio::any_io_executor executor = place ? place() : new_strand(acceptor.get_executor());
    auto [error, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    if (!error || !is_transient_accept_error(error)) co_return std::make_pair(error, std::move(socket));
    if (notice) notice(error);
    asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptPause);
    auto [cancelled] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return std::make_pair(cancelled, AcceptedSocket<Acceptor>(executor));
  }
}

// Accepts until a failure that is not transient and returns it, handing each connection's socket
// (on a strand of its own, `place`'s) to `serve`, which starts the connection's work and returns
// at once.
template <class Acceptor, class Serve>
Task<boost::system::error_code> accept_loop(Acceptor& acceptor, Serve serve, AcceptNotice notice,
                                            ConnectionPlace place = {}) {
  for (;;) {
    auto [error, socket] = co_await accept_one(acceptor, notice, place);
    if (error) co_return error;
    serve(std::move(socket));
  }
}

}  // namespace zorvane::async
