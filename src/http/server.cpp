#include "http/server.hpp"

#include "async/strand.hpp"
#include "http/rejection.hpp"
#include "http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace zorvane::http {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kPeerTimeout = std::chrono::seconds(60);
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Parser = beast_http::request_parser<beast_http::string_body>;

// Writes the answer; false when the peer is gone. `head`: the header only, with the Content-Length
// the body would have had.
async::Task<bool> send(beast::tcp_stream& stream, Response& response, unsigned version, bool keep_alive, bool head) {
  response.version(version);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  if (head) response.body().clear();
  stream.expires_after(kPeerTimeout);
  auto [ec, written] = co_await beast_http::async_write(stream, response, kAwait);
  co_return !ec;
}

// Closes after an answer sent before the request was read whole. What the peer still sends is
// read and dropped for a moment first (at most 2 s and 8 MiB): closing with unread bytes resets
// the connection, and the peer could lose the answer.
async::Task<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; drained < (std::size_t{8} << 20);) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    if (ec) break;
    drained += n;
  }
}

async::Task<void> refuse(beast::tcp_stream& stream, Status status, std::string_view text, unsigned version) {
  Response answer = rejection_response(status, std::string(text));
  if (co_await send(stream, answer, version, false, false)) co_await linger_close(stream);
}

// A malformed request (as opposed to a peer that went away or stalled) is answered before closing.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

async::Task<void> run_websocket(beast::tcp_stream stream, Exchange exchange) {
  stream.expires_never();
  WebSocket::Stream ws(std::move(stream));
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kWebSocketMessageLimit);
  auto [ec] = co_await ws.async_accept(exchange.request, kAwait);
  if (ec) co_return;
  co_await exchange.upgrade(std::make_shared<WebSocket>(std::move(ws)));
}

async::Task<Response> answer(const Service& service, Exchange& exchange) {
  try {
    co_return co_await service.router.dispatch(exchange);
  } catch (const std::exception&) {
    // A handler's unexpected failure (foreign code included) is the client's 500, not the
    // connection's end.
  }
  co_return text_response(Status::internal_server_error, "Internal Server Error");
}

async::Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service) {
  beast::tcp_stream stream(std::move(socket));
  // Bytes read past one request belong to the next; the buffer lives as long as the connection.
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // Checked below, once the screen has seen the header.
    parser.body_limit(boost::none);
    stream.expires_after(kPeerTimeout);
    auto [read_error, header_bytes] = co_await beast_http::async_read_header(stream, buffer, parser, kAwait);
    if (read_error == beast_http::error::header_limit) {
      co_await refuse(stream, Status::request_header_fields_too_large, kHeaderTooLarge, 11);
      co_return;
    }
    if (read_error) {
      if (is_parse_error(read_error)) co_await refuse(stream, Status::bad_request, kBadRequest, 11);
      co_return;
    }
    const Request& head = parser.get();
    const unsigned version = head.version();
    const bool is_head = head.method() == Method::head;
    bool keep_alive = head.keep_alive();
    const bool has_body = head.chunked() || parser.content_length().value_or(0) > 0;

    if (service->screen) {
      if (std::optional<Response> early = co_await service->screen(head)) {
        // The body was not read, so the connection cannot carry another request.
        if (has_body) keep_alive = false;
        if (!co_await send(stream, *early, version, keep_alive, is_head)) co_return;
        if (!keep_alive) {
          co_await linger_close(stream);
          co_return;
        }
        continue;
      }
    }
    if (parser.content_length().value_or(0) > kBodyLimit) {
      co_await refuse(stream, Status::payload_too_large, kBodyTooLarge, version);
      co_return;
    }
    if (has_body && beast::iequals(head[beast_http::field::expect], "100-continue")) {
      beast_http::response<beast_http::empty_body> proceed(Status::continue_, version);
      stream.expires_after(kPeerTimeout);
      auto [ec, n] = co_await beast_http::async_write(stream, proceed, kAwait);
      if (ec) co_return;
    }
    parser.body_limit(kBodyLimit);
    stream.expires_after(kPeerTimeout);
    auto [body_error, body_bytes] = co_await beast_http::async_read(stream, buffer, parser, kAwait);
    if (body_error == beast_http::error::body_limit) {
      co_await refuse(stream, Status::payload_too_large, kBodyTooLarge, version);
      co_return;
    }
    if (body_error) {
      if (is_parse_error(body_error)) co_await refuse(stream, Status::bad_request, kBadRequest, version);
      co_return;
    }

    Exchange exchange;
    exchange.request = parser.release();
    Response response = co_await answer(*service, exchange);
    if (exchange.upgrade && response.result() == Status::switching_protocols) {
      co_await run_websocket(std::move(stream), std::move(exchange));
      co_return;
    }
    if (!co_await send(stream, response, version, keep_alive, is_head) || !keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Running out of descriptors or memory, or a connection reset before it was accepted, ends one
// accept, not the server.
bool transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec.value() == EMFILE || ec.value() == ENFILE ||
         ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

}  // namespace

async::Task<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> service) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(async::new_strand(acceptor.get_executor()), kAwait);
    if (ec) {
      if (!transient(ec)) throw boost::system::system_error(ec);
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // A connection's failure (a reset, a time-out) concerns that connection alone.
    asio::co_spawn(executor, serve_connection(std::move(socket), service), [](std::exception_ptr) {});
  }
}

}  // namespace zorvane::http
