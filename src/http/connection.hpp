#pragma once

// The connection as a streamed route takes it (Router::add with Body::Streamed): the handler
// gets the request's head with an empty body, reads the body as it arrives, and may write its
// answer as it comes instead of returning it. Neither side is held whole in memory, and no
// body limit applies. Used by one coroutine at a time, on the connection's strand.
//
// Each read and write is bounded by the server's `body` deadline, and the body's reads by its pace
// besides (body_pace.hpp): a body that falls behind fails as a timeout. The bounds are the
// connection's watchdog's (watchdog.hpp), which the handler may use for a socket of its own. A handler that returns an
// answer without writing one has it sent by the server as usual; the connection is kept for the
// next request only when the body was read to its end and the answer was complete.

#include "async/asio.hpp"
#include "http/body_pace.hpp"
#include "http/message.hpp"
#include "http/watchdog.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zorvane::http {

namespace asio = boost::asio;

// An answer's status and fields, written ahead of a body that follows in pieces.
using ResponseHead = beast_http::response_header<>;

// Writes all of `pieces`: first at once as far as the socket takes them, then, for what is left,
// by waiting. A small write that fits then costs no hand-over to another loop thread. The caller's
// watchdog bounds the wait. Puts the socket in non-blocking mode for good (its own, not only
// Asio's), so that the first write never waits.
async::Task<boost::system::error_code> write_now(asio::ip::tcp::socket& socket,
                                                 std::span<const asio::const_buffer> pieces);

// Parses what `buffer` already holds into `parser`, as a read would after reading it, and returns
// the bytes used: bytes that came with an earlier read need no read of their own (which would
// still hand its completion to the loop). Needing more is no error here; nothing may be used then.
template <class Parser>
std::size_t put_buffered(Parser& parser, boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  if (buffer.size() == 0 || parser.is_done()) return 0;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == beast_http::error::need_more) ec = {};
  return used;
}

class Connection {
 public:
  using HeadParser = beast_http::request_parser<beast_http::string_body>;
  using BodyParser = beast_http::request_parser<beast_http::buffer_body>;

  // Takes over `head`, which has read the request's head and nothing of its body.
  Connection(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, Watchdog& watchdog, HeadParser&& head,
             const Deadlines& deadlines, bool head_request, bool keep_alive);

  // The request's length when it announced one.
  std::optional<std::uint64_t> content_length() const;
  // Whether the request carries a body (a length above zero or chunks).
  bool has_body() const;
  bool chunked() const;

  // The next bytes of the body into `into` (at most its size); 0 once it has ended. Throws
  // boost::system::system_error when the peer fails or stalls.
  async::Task<std::size_t> read_body(asio::mutable_buffer into);
  bool body_ended() const { return parser_.is_done(); }
  // Whether a read failed because the body fell behind its pace (the connection is closed).
  bool too_slow() const { return too_slow_; }

  // Writes the head as given, with Content-Length `length` when known, else chunked (an HTTP/1.0
  // peer: until the connection closes), and "Connection: close" when the request asked for it.
  // A HEAD request gets the head alone: body writes then write nothing. `length` is not checked
  // against what follows. Throws system_error.
  async::Task<void> write_head(const ResponseHead& head, std::optional<std::uint64_t> length);
  // As write_head, then write_body(first), in one write when the length is known: a small answer
  // leaves in one piece.
  async::Task<void> write_head(const ResponseHead& head, std::optional<std::uint64_t> length, asio::const_buffer first);
  async::Task<void> write_body(asio::const_buffer bytes);
  // Ends a body of unknown length (the last chunk). Afterwards the answer is complete.
  async::Task<void> end_body();

  // The connection's watchdog, whose upstream watch is the handler's to bound a socket of its own
  // with (cleared before the handler returns); the client watch is the connection's.
  Watchdog& watchdog() { return watchdog_; }

  // Whether an answer was started here; the server then writes nothing more.
  bool answered() const { return answered_; }
  // Whether the written answer ended as announced, so the connection may carry another request.
  bool complete() const;

 private:
  async::Task<void> write_all(std::string_view bytes, asio::const_buffer more = {});
  async::Task<void> write_pieces(std::span<const asio::const_buffer> pieces);
  // The head's bytes as write_head sends them; records how the body is framed.
  std::string head_bytes(const ResponseHead& head, std::optional<std::uint64_t> length);

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Watchdog& watchdog_;
  BodyParser parser_;
  const std::chrono::steady_clock::duration limit_;
  BodyPace pace_;
  const bool head_request_;
  const bool keep_alive_;
  bool answered_ = false;
  bool too_slow_ = false;
  bool chunked_answer_ = false;
  bool ended_ = false;
  std::optional<std::uint64_t> remaining_;
};

}  // namespace zorvane::http
