#pragma once

// Finding the app's port: the preferred one, else the next free one of 100.

#include "async/asio.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zorvane::app {

namespace asio = boost::asio;

struct BoundListener {
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;  // as bound: with a preferred port of 0, the one the system chose
};

// Binds "{host}:{candidate}" from `port` up, 100 candidates at most; a host name is looked up
// (blocking: call it on the blocking pool). The first address in use makes one call of `notice`
// with "Port {P} is in use, trying {P+1} instead.\n". Throws util::Error:
// "failed to bind {address}: {error}" (another error, or 65535 in use) or
// "no available app port found in range {port}..={port+99}".
BoundListener bind_available(const asio::any_io_executor& executor, std::string_view host, std::uint16_t port,
                             const std::function<void(const std::string&)>& notice);

}  // namespace zorvane::app
