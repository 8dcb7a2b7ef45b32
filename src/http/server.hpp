#pragma once

// An HTTP/1.1 server on the process's Asio runtime: one coroutine per connection, on its own
// strand. Each request's header is read first (at most 64 KiB, else 431 and the connection
// closes), shown to the service's screen, which may answer it before its body is read; then a
// Content-Length over 2 MiB gets 413 at once, "Expect: 100-continue" gets its interim answer, the
// body is read (a chunked body is counted and refused with 413 past 2 MiB) and the router answers.
// HEAD gets the GET answer's header with its Content-Length and no body. Connections are kept
// alive as the client asks; an idle or stalled peer is dropped after 60 seconds.

#include "async/asio.hpp"
#include "http/exchange.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace zorvane::http {

namespace asio = boost::asio;

inline constexpr std::size_t kHeaderLimit = std::size_t{64} << 10;
inline constexpr std::size_t kBodyLimit = 2'097'152;

struct Service {
  // Sees every request once its header is read (the body is still empty); an answer is final.
  std::function<async::Task<std::optional<Response>>(const Request&)> screen;
  Router router;
};

// Accepts connections until the acceptor fails; then throws its error (std::system_error).
async::Task<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> service);

}  // namespace zorvane::http
