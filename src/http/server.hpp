#pragma once

// An HTTP/1.1 server on the process's Asio runtime: one coroutine per connection, on its own
// strand. Each request's header is read first (at most 64 KiB, else 431 and the connection
// closes), shown to the service's screen, which may answer it before its body is read; then a
// Content-Length over 2 MiB gets 413 at once, "Expect: 100-continue" gets its interim answer, the
// body is read (a chunked body is counted and refused with 413 past 2 MiB) and the router answers.
// A streamed route (router.hpp), or a request the service's claim takes, gets the connection
// right after the screen instead, with no body limit, and reads the body itself (connection.hpp).
// HEAD gets the GET answer's header with its Content-Length and no body. Connections are kept
// alive as the client asks. Deadlines (Deadlines below): a connection waits for the first byte of
// a request for `idle`, the rest of the header must come within `header` of that byte, and every
// later read or write (the body, the answer) within `body` each; a body must besides keep a
// minimum average rate once its grace has passed (body_pace.hpp), else the connection closes
// and the failure is logged.
//
// At most `max_connections` at once: a connection beyond it closes the oldest connection that is
// waiting for a request's header (idle, or sending one slowly); when every connection is busy
// with a request or a WebSocket, the new one is answered 503 and closed. So slow or silent peers
// cannot lock out a client that sends its request. Open WebSockets and bodies being read are
// capped besides, in total and per peer address (Caps below), together well below the connection
// cap: past a cap an upgrade or a request with a body is answered 503 and its connection closed,
// and room stays for new requests. Unfinished WebSocket messages share one budget.
//
// A client on this machine is served only when its socket belongs to this process's user
// (util/peer_owner.hpp); any other is closed as it is accepted, before it counts towards the cap,
// and logged. Clients on other machines are served.

#include "async/accept.hpp"
#include "async/asio.hpp"
#include "http/exchange.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::http {

namespace asio = boost::asio;

inline constexpr std::size_t kHeaderLimit = std::size_t{64} << 10;
inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::size_t kDefaultMaxConnections = 1024;

struct Deadlines {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  std::chrono::steady_clock::duration header = std::chrono::seconds(10);
  std::chrono::steady_clock::duration body = std::chrono::seconds(60);
  // A body's least average rate in bytes a second (0: none), counted once `body_grace` has passed
  // since the body began.
  std::size_t min_body_rate = 1024;
  std::chrono::steady_clock::duration body_grace = std::chrono::seconds(10);
};

// Long-held work a server admits at once.
struct Caps {
  std::size_t websockets;
  std::size_t websockets_per_peer;
  std::size_t bodies;
  std::size_t bodies_per_peer;
  // Bytes of unfinished WebSocket messages over all sockets.
  std::size_t message_budget;

  // Half the connections for WebSockets and a quarter for bodies, three quarters of each for one
  // peer; so a single peer holds at most 9/16 of the connections, and all peers together 3/4.
  static Caps for_connections(std::size_t max_connections);
};

inline constexpr std::size_t kDefaultMessageBudget = std::size_t{256} << 20;

struct Service {
  // Sees every request once its header is read (the body is still empty); an answer is final.
  std::function<async::Task<std::optional<Response>>(const Request&)> screen;
  // Sees every request the screen let through, before the router. A handler it gives serves the
  // request in the router's place as a streamed route would (the connection with the body
  // unread, no body limit); an empty one leaves the request to the router.
  std::function<async::Task<Handler>(const Request&)> claim;
  Router router;
  std::size_t max_connections = kDefaultMaxConnections;
  // Nothing: Caps::for_connections(max_connections).
  std::optional<Caps> caps;
  Deadlines deadlines;
  // Told one line (no newline) for each connection that ended by a failure or was refused, and
  // each accept that failed for a moment; may be empty. A peer that closes or stays silent between requests has
  // not failed.
  std::function<void(const std::string&)> log;
  // Where each connection runs (async/accept.hpp); empty: a strand on the acceptor's loop.
  async::ConnectionPlace place;
};

// Accepts connections until the acceptor fails for good (async/accept.hpp); then throws its error
// (std::system_error).
async::Task<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> service);

}  // namespace zorvane::http
