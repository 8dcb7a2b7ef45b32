#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdio>
#include <utility>

namespace zorvane::http {

namespace {

namespace beast = boost::beast;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(beast::tcp_stream& stream, beast::flat_buffer& buffer, HeadParser&& head,
                       std::chrono::steady_clock::duration limit, bool head_request, bool keep_alive)
    : stream_(stream),
      buffer_(buffer),
      parser_(std::move(head)),
      limit_(limit),
      head_request_(head_request),
      keep_alive_(keep_alive) {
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
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = into.data();
    body.size = into.size();
    body.more = true;
    stream_.expires_after(limit_);
    auto [ec, n] = co_await beast_http::async_read_some(stream_, buffer_, parser_, kAwaitTuple);
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    const std::size_t got = into.size() - parser_.get().body().size;
    if (got > 0) co_return got;
  }
  co_return 0;
}

async::Task<void> Connection::write_all(std::string_view bytes) {
  stream_.expires_after(limit_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kAwaitTuple);
  if (ec) throw boost::system::system_error(ec);
}

async::Task<void> Connection::write_head(const ResponseHead& head, std::optional<std::uint64_t> length) {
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
  co_await write_all(out);
}

async::Task<void> Connection::write_body(asio::const_buffer bytes) {
  if (ended_ || bytes.size() == 0) co_return;
  if (chunked_answer_) {
    std::array<char, 24> size{};
    const int written = std::snprintf(size.data(), size.size(), "%zx\r\n", bytes.size());
    std::array<asio::const_buffer, 3> pieces{asio::buffer(size.data(), static_cast<std::size_t>(written)), bytes,
                                             asio::buffer("\r\n", 2)};
    stream_.expires_after(limit_);
    auto [ec, n] = co_await asio::async_write(stream_, pieces, kAwaitTuple);
    if (ec) throw boost::system::system_error(ec);
    co_return;
  }
  stream_.expires_after(limit_);
  auto [ec, n] = co_await asio::async_write(stream_, bytes, kAwaitTuple);
  if (ec) throw boost::system::system_error(ec);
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
  return remaining_ && *remaining_ == 0;
}

}  // namespace zorvane::http
