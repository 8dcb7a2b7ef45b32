/*
 * Frames a streamed request's body reads and its answer's writes on one connection. Body reads
 * first parse bytes already held in the shared buffer and read from the socket only when none are
 * usable, under a deadline the pace sets. Writes go out at once through write_now and wait only
 * for what is left. head_bytes fixes the body's framing in chunked_answer_, remaining_ and ended_,
 * which write_body, end_body and complete then follow, so the head must be written before any body
 * bytes.
 */
#include "http/connection.hpp"

#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvane::http {

namespace {

namespace beast = boost::beast;
// Completions arrive as (error, value) tuples instead of exceptions, so a timeout can be told
// apart from other failures.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

async::Task<boost::system::error_code> write_now(asio::ip::tcp::socket& socket,
                                                 std::span<const asio::const_buffer> pieces) {
  std::size_t total = 0;
  for (const asio::const_buffer& piece : pieces) total += piece.size();
  boost::system::error_code ec;
  // Asio's own non-blocking mode is not enough: its write_some then waits in poll() for a socket
  // whose buffer is full, on the loop thread, for as long as the peer reads nothing. Set once.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t sent = 0;
  // One write that never waits; would_block from a full socket buffer then means nothing was sent,
  // not a failure.
  if (!ec) sent = socket.write_some(pieces, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || sent == total) co_return ec;
  std::vector<asio::const_buffer> rest;
  // Drops what was already sent from the front: pieces of 10 and 20 bytes with 15 sent leave the
  // last 15 bytes of the second piece.
  for (const asio::const_buffer& piece : pieces) {
    const std::size_t skip = std::min(sent, piece.size());
    sent -= skip;
    if (piece.size() > skip) rest.push_back(piece + skip);
  }
  auto [error, n] = co_await asio::async_write(socket, rest, kAwaitTuple);
  co_return error;
}

Connection::Connection(beast::tcp_stream& stream, beast::flat_buffer& buffer, Watchdog& watchdog, HeadParser&& head,
                       const Deadlines& deadlines, bool head_request, bool keep_alive)
    : stream_(stream),
      buffer_(buffer),
      watchdog_(watchdog),
      parser_(std::move(head)),
      limit_(deadlines.body),
      pace_(deadlines),
      head_request_(head_request),
      keep_alive_(keep_alive) {
  // Lifts the parser's body limit, so a body of any length can stream through.
  parser_.body_limit(boost::none);
  // Each read takes what fits in the buffer's spare room: make it worth a system call.
  buffer_.reserve(std::size_t{256} << 10);
}

std::optional<std::uint64_t> Connection::content_length() const {
  if (auto length = parser_.content_length()) return *length;
  return std::nullopt;
}

bool Connection::chunked() const { return parser_.chunked(); }

bool Connection::has_body() const { return parser_.chunked() || parser_.content_length().value_or(0) > 0; }

async::Task<std::size_t> Connection::read_body(asio::mutable_buffer into) {
  if (into.size() == 0) co_return 0;
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    // The buffer_body stores body bytes straight into the caller's memory and lowers size by what
    // it stored.
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    boost::system::error_code ec;
    // Bytes that came with an earlier read are parsed first; the socket is read only when none of
    // them could be used.
    std::size_t used = put_buffered(parser_, buffer_, ec);
    if (used == 0 && !ec) {
      watchdog_.set(Watchdog::Watch::client, stream_.socket(), pace_.next_deadline());
      std::tie(ec, used) = co_await beast_http::async_read_some(stream_, buffer_, parser_, kAwaitTuple);
      watchdog_.clear(Watchdog::Watch::client);
      // A failure after the watchdog fired counts as a timeout; paced() tells whether the pace,
      // not the plain read limit, set that deadline.
      if (ec && watchdog_.expired(Watchdog::Watch::client)) {
        ec = beast::error::timeout;
        too_slow_ = pace_.paced();
      }
    }
    // need_buffer means the caller's buffer is full, which is a normal end for this call.
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    pace_.arrived(used);
    // A pass may use only framing, such as a chunk's size line, and store no body bytes; the loop
    // then goes on.
    const std::size_t got = into.size() - parser_.get().body().size;
    if (got > 0) co_return got;
  }
  co_return 0;
}

async::Task<void> Connection::write_pieces(std::span<const asio::const_buffer> pieces) {
  watchdog_.set_after(Watchdog::Watch::client, stream_.socket(), limit_);
  boost::system::error_code ec = co_await write_now(stream_.socket(), pieces);
  watchdog_.clear(Watchdog::Watch::client);
  if (ec && watchdog_.expired(Watchdog::Watch::client)) ec = beast::error::timeout;
  if (ec) throw boost::system::system_error(ec);
}

async::Task<void> Connection::write_all(std::string_view bytes, asio::const_buffer more) {
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(bytes.data(), bytes.size()), more};
  co_await write_pieces(pieces);
}

std::string Connection::head_bytes(const ResponseHead& head, std::optional<std::uint64_t> length) {
  answered_ = true;
  bool keep_alive = keep_alive_;
  const unsigned version = parser_.get().version();
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.result_int());
  out += ' ';
  const auto reason = head.reason();
  out.append(reason.empty() ? std::string_view(beast_http::obsolete_reason(head.result()))
                            : std::string_view(reason.data(), reason.size()));
  out += "\r\n";
  for (const auto& field : head) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  // HEAD answers and 1xx, 204 and 304 statuses carry no body, whatever length is given.
  const bool bodiless =
      head_request_ || head.result_int() / 100 == 1 || head.result_int() == 204 || head.result_int() == 304;
  if (length) {
    out += "Content-Length: " + std::to_string(*length) + "\r\n";
    remaining_ = bodiless ? 0 : *length;
  } else if (!bodiless && version != 10) {
    out += "Transfer-Encoding: chunked\r\n";
    chunked_answer_ = true;
  } else if (!bodiless) {
    keep_alive = false;
  } else {
    remaining_ = 0;
  }
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (bodiless) ended_ = true;
  return out;
}

async::Task<void> Connection::write_head(const ResponseHead& head, std::optional<std::uint64_t> length) {
  co_await write_all(head_bytes(head, length));
}

async::Task<void> Connection::write_head(const ResponseHead& head, std::optional<std::uint64_t> length,
                                         asio::const_buffer first) {
  const std::string out = head_bytes(head, length);
  // Bodiless, chunked or empty-first answers go through write_body, which skips or frames the
  // piece; only a plain length lets head and body share one write.
  if (ended_ || chunked_answer_ || first.size() == 0) {
    co_await write_all(out);
    co_await write_body(first);
    co_return;
  }
  co_await write_all(out, first);
  // The clamp keeps remaining_ at zero when more is written than announced.
  if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, first.size());
}

async::Task<void> Connection::write_body(asio::const_buffer bytes) {
  // An empty chunk would read as the last one, so zero bytes write nothing.
  if (ended_ || bytes.size() == 0) co_return;
  if (chunked_answer_) {
    std::array<char, 24> size{};
    // The size line is hexadecimal, 300 bytes giving 12c; 24 characters hold any 64-bit size with
    // its line end.
    const int written = std::snprintf(size.data(), size.size(), "%zx\r\n", bytes.size());
    std::array<asio::const_buffer, 3> pieces{asio::buffer(size.data(), static_cast<std::size_t>(written)), bytes,
                                             asio::buffer("\r\n", 2)};
    co_await write_pieces(pieces);
    co_return;
  }
  co_await write_pieces(std::span<const asio::const_buffer>(&bytes, 1));
  if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, bytes.size());
}

async::Task<void> Connection::end_body() {
  if (ended_) co_return;
  ended_ = true;
  if (chunked_answer_) co_await write_all("0\r\n\r\n");
}

bool Connection::complete() const {
  if (!answered_) return false;
  if (chunked_answer_) return ended_;
  // An answer of unknown length that was not chunked never completes, so its connection is not
  // reused.
  return remaining_ && *remaining_ == 0;
}

}  // namespace zorvane::http
