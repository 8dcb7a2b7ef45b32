#include "app/forwarding/forward.hpp"

#include "app/route/api_error.hpp"
#include "ascii/ascii.hpp"
#include "http/connection.hpp"
#include "http/watchdog.hpp"
#include "http/websocket.hpp"
#include "util/percent_encode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace zorvane::app::forwarding {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kExchangeLimit = std::chrono::seconds(30);
constexpr std::size_t kPiece = std::size_t{256} << 10;
constexpr std::size_t kHeadRoom = std::size_t{16} << 10;

std::string_view text(beast::string_view value) { return {value.data(), value.size()}; }

// "?" and the query exactly as received, or nothing without one.
std::string_view query_suffix(const http::Request& request) {
  std::string_view target = text(request.target());
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark);
}

tcp::endpoint child_endpoint(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

http::Response failed(const std::string& why) {
  return route::api_error(http::Status::bad_gateway, "world request failed: " + why);
}

async::Task<beast::error_code> write_text(tcp::socket& socket, std::string_view bytes) {
  const asio::const_buffer piece = asio::buffer(bytes.data(), bytes.size());
  co_return co_await http::write_now(socket, std::span<const asio::const_buffer>(&piece, 1));
}

// The request head for the child: the browser's headers less the ones never forwarded, the
// child's address as Host, and the body's framing as this hop sends it.
std::string child_request_head(const http::Exchange& exchange, std::uint16_t port, std::string_view target) {
  const http::Request& request = exchange.request;
  std::string head(text(request.method_string()));
  head.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& field : request) {
    std::string_view name = text(field.name_string());
    if (is_hop_by_hop_str(name) || ascii::equal_ignoring_case(name, "host") ||
        ascii::equal_ignoring_case(name, "expect") || ascii::equal_ignoring_case(name, "content-length")) {
      continue;
    }
    std::string_view value = text(field.value());
    if (value.find_first_of("\r\n") != std::string_view::npos) continue;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (auto length = exchange.connection->content_length()) {
    head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
  } else if (exchange.connection->chunked()) {
    head.append("Transfer-Encoding: chunked\r\n");
  }
  head.append("\r\n");
  return head;
}

// The browser's body to the child as it arrives; the error that stopped it, if any.
async::Task<beast::error_code> send_body(http::Connection& browser, tcp::socket& child) {
  if (!browser.has_body()) co_return beast::error_code();
  const bool chunked = !browser.content_length();
  std::vector<char> piece(kPiece);
  for (;;) {
    const std::size_t got = co_await browser.read_body(asio::buffer(piece));
    if (got == 0) break;
    if (chunked) {
      std::array<char, 24> size{};
      const int written = std::snprintf(size.data(), size.size(), "%zx\r\n", got);
      std::array<asio::const_buffer, 3> pieces{asio::buffer(size.data(), static_cast<std::size_t>(written)),
                                               asio::buffer(piece.data(), got), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(child, pieces, kTuple);
      if (ec) co_return ec;
    } else {
      auto [ec, n] = co_await asio::async_write(child, asio::buffer(piece.data(), got), kTuple);
      if (ec) co_return ec;
    }
  }
  if (chunked) co_return co_await write_text(child, "0\r\n\r\n");
  co_return beast::error_code();
}

// Bounds the child's connection by the browser connection's watchdog (http/watchdog.hpp), whose
// one timer outlives the request: a request bounded so costs no timer operation of its own. Lets
// go of the socket however the exchange ends.
class ChildWatch {
 public:
  explicit ChildWatch(http::Watchdog& watchdog) : watchdog_(watchdog) {}
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;
  ~ChildWatch() { release(); }

  void set(tcp::socket& socket, std::chrono::steady_clock::time_point due) {
    watchdog_.set(http::Watchdog::Watch::upstream, socket, due);
  }
  // Before the socket goes elsewhere (back to the pool).
  void release() { watchdog_.clear(http::Watchdog::Watch::upstream); }
  bool expired() const { return watchdog_.expired(http::Watchdog::Watch::upstream); }

 private:
  http::Watchdog& watchdog_;
};

// Whether a request may go over a kept connection, to be sent again on a new one if the child
// closed that one meanwhile: no body to send twice, and a method safe to repeat.
bool may_go_twice(const http::Exchange& exchange) {
  const http::Method method = exchange.request.method();
  return !exchange.connection->has_body() &&
         (method == http::Method::get || method == http::Method::head || method == http::Method::options);
}

void close_socket(http::WebSocket::Stream& stream) {
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// Reads one whole message of a relayed WebSocket into the buffer: the browser's through the
// server's message budget, the child's as it comes.
using ReadWhole = std::function<async::Task<beast::error_code>(beast::flat_buffer&)>;

// One direction of a relayed WebSocket: each message as it came, text or binary, until `from`
// closes (the other side gets a close without a code) or fails (the other side is closed).
async::Task<void> relay(http::WebSocket::Stream& from, ReadWhole read, http::WebSocket::Stream& to) {
  beast::flat_buffer buffer;
  for (;;) {
    const beast::error_code ec = co_await read(buffer);
    if (ec == websocket::error::closed) {
      // Close codes and reasons stay on their side: the other gets a close without a code.
      if (to.is_open()) co_await to.async_close(websocket::close_reason(), kTuple);
      co_return;
    }
    if (ec) {
      close_socket(to);
      co_return;
    }
    to.binary(from.got_binary());
    auto [written, m] = co_await to.async_write(buffer.data(), kTuple);
    buffer.consume(buffer.size());
    if (written) {
      close_socket(from);
      co_return;
    }
  }
}

// Pings and pongs of one side are sent on to the other, one at a time (a control frame that
// comes while one is being sent is dropped, as the peer's own keep-alive would be).
void pass_control_frames(http::WebSocket::Stream& from, http::WebSocket::Stream& to,
                         const std::shared_ptr<bool>& busy) {
  from.control_callback([&to, busy](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close || *busy) return;
    *busy = true;
    auto data = std::make_shared<websocket::ping_data>(payload.data(), payload.size());
    auto done = [busy, data](beast::error_code) { *busy = false; };
    if (kind == websocket::frame_type::ping) {
      to.async_ping(*data, done);
    } else {
      to.async_pong(*data, done);
    }
  });
}

}  // namespace

bool is_websocket_upgrade(const http::Request& request) {
  auto found = request.find(http::beast_http::field::upgrade);
  if (found == request.end()) return false;
  std::string_view value = text(found->value());
  return http::is_visible_ascii(value) && ascii::equal_ignoring_case(value, "websocket");
}

std::vector<std::string> selected_ws_protocols(const http::Request& request) {
  std::vector<std::string> names;
  auto found = request.find(http::beast_http::field::sec_websocket_protocol);
  if (found == request.end()) return names;
  std::string_view rest = text(found->value());
  if (!http::is_visible_ascii(rest)) return names;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

bool is_hop_by_hop_str(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {"te",
                                                              "upgrade",
                                                              "trailers",
                                                              "connection",
                                                              "keep-alive",
                                                              "transfer-encoding",
                                                              "sec-websocket-key",
                                                              "proxy-authenticate",
                                                              "proxy-authorization",
                                                              "sec-websocket-accept",
                                                              "sec-websocket-version",
                                                              "sec-websocket-extensions"};
  for (std::string_view hop : kNames) {
    if (ascii::equal_ignoring_case(name, hop)) return true;
  }
  return false;
}

std::string encode_child_path(std::string_view decoded_path) {
  return "/" + util::percent_encode(decoded_path, util::kUrlPathAndDelimiters);
}

async::Task<http::Response> forward_to_addr(http::Exchange& exchange, Forward forward) {
  std::string target = encode_child_path(forward.path);
  target += query_suffix(exchange.request);
  co_return co_await forward_to_target(exchange, std::move(forward), std::move(target));
}

async::Task<http::Response> forward_to_target(http::Exchange& exchange, Forward forward, std::string target) {
  if (is_websocket_upgrade(exchange.request)) {
    std::vector<std::string> protocols = selected_ws_protocols(exchange.request);
    const std::uint16_t port = forward.port;
    std::string chosen = protocols.empty() ? std::string() : protocols.front();
    co_return http::accept_websocket(
        exchange,
        [port, target, protocols](std::shared_ptr<http::WebSocket> socket) -> async::Task<void> {
          return pump_websocket(std::move(socket), port, target, protocols);
        },
        http::kWebSocketMessageLimit, std::move(chosen));
  }
  co_return co_await proxy_http(exchange, std::move(forward), std::move(target));
}

async::Task<http::Response> proxy_http(http::Exchange& exchange, Forward forward, std::string target) {
  http::Connection& browser = *exchange.connection;
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  std::optional<tcp::socket> kept;
  if (forward.pool && may_go_twice(exchange)) kept = forward.pool->take(forward.port);
  const std::string request_head = child_request_head(exchange, forward.port, target);
  std::optional<tcp::socket> child;
  ChildWatch watch(browser.watchdog());
  beast::flat_buffer buffer;
  using AnswerParser = http::beast_http::response_parser<http::beast_http::buffer_body>;
  std::optional<AnswerParser> parser;
  for (;;) {
    const bool reused = kept.has_value();
    if (reused) {
      child.emplace(std::move(*kept));
      kept.reset();
      watch.set(*child, deadline);
    } else {
      child.emplace(co_await asio::this_coro::executor);
      watch.set(*child, std::min(deadline, std::chrono::steady_clock::now() + kConnectLimit));
      auto [connect_error] = co_await child->async_connect(child_endpoint(forward.port), kTuple);
      if (connect_error && watch.expired()) connect_error = beast::error::timeout;
      if (connect_error) co_return failed(connect_error.message());
      // The head goes out at once, as the browser's side does.
      beast::error_code ignored;
      child->set_option(tcp::no_delay(true), ignored);
      watch.set(*child, deadline);
    }
    buffer.clear();
    // Room for a small answer whole in the first read.
    buffer.reserve(kHeadRoom);
    parser.emplace();
    parser->body_limit(boost::none);
    parser->skip(exchange.request.method() == http::Method::head);
    beast::error_code ec = co_await write_text(*child, request_head);
    if (!ec) ec = co_await send_body(browser, *child);
    if (!ec) std::tie(ec, std::ignore) = co_await http::beast_http::async_read_header(*child, buffer, *parser, kTuple);
    if (!ec) break;
    // The watchdog closed the connection: the failure is the time.
    if (watch.expired()) ec = beast::error::timeout;
    // A kept connection the child closed meanwhile: nothing of this request was served.
    if (reused && !parser->got_some() && ec != beast::error::timeout) continue;
    co_return failed(ec.message());
  }
  AnswerParser& answer = *parser;

  http::ResponseHead head;
  head.result(answer.get().result_int());
  head.reason(answer.get().reason());
  for (const auto& field : answer.get()) {
    std::string_view name = text(field.name_string());
    if (is_hop_by_hop_str(name) || ascii::equal_ignoring_case(name, "content-length")) continue;
    head.insert(field.name_string(), field.value());
  }
  for (const auto& [name, value] : forward.answer_headers) head.set(name, value);
  std::optional<std::uint64_t> length;
  if (auto announced = answer.content_length()) length = *announced;

  // A small answer needs no large piece, nor zeroed memory.
  const std::size_t piece_size =
      length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, kPiece)) : kPiece;
  const auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  // Body bytes that came with the head leave with it, in one write; a head whose body has not
  // come yet goes out alone at once.
  std::size_t first = 0;
  if (length && buffer.size() > 0 && !answer.is_done()) {
    answer.get().body().data = piece.get();
    answer.get().body().size = piece_size;
    beast::error_code ec;
    http::put_buffered(answer, buffer, ec);
    if (ec && ec != http::beast_http::error::need_buffer) {
      co_await browser.write_head(head, length);
      co_return http::Response();
    }
    first = piece_size - answer.get().body().size;
  }
  co_await browser.write_head(head, length, asio::buffer(piece.get(), first));
  // Each read takes what fits in the buffer's spare room: room for a whole piece, not a few bytes.
  buffer.reserve(piece_size);
  while (!answer.is_done()) {
    answer.get().body().data = piece.get();
    answer.get().body().size = piece_size;
    beast::error_code ec;
    // What came with the last read first, then what a read brings.
    if (http::put_buffered(answer, buffer, ec) == 0 && !ec) {
      std::tie(ec, std::ignore) = co_await http::beast_http::async_read_some(*child, buffer, answer, kTuple);
    }
    if (ec == http::beast_http::error::need_buffer) ec = {};
    // A failure past the head ends the relayed answer early: the server closes the connection.
    if (ec) co_return http::Response();
    const std::size_t got = piece_size - answer.get().body().size;
    if (got > 0) co_await browser.write_body(asio::buffer(piece.get(), got));
  }
  co_await browser.end_body();
  // The connection is clean for another request only after a final answer read to its end with
  // nothing after it, which the child did not announce to be its last.
  if (forward.pool && answer.keep_alive() && answer.get().result_int() >= 200 && buffer.size() == 0) {
    watch.release();
    forward.pool->give_back(forward.port, std::move(*child));
  }
  co_return http::Response();
}

async::Task<void> pump_websocket(std::shared_ptr<http::WebSocket> browser, std::uint16_t port, std::string target,
                                 std::vector<std::string> protocols) {
  http::WebSocket::Stream child(co_await asio::this_coro::executor);
  auto warn = [&browser](const char* what, const beast::error_code& ec) {
    std::fprintf(stderr, "Warning: websocket proxy %s: %s\n", what, ec.message().c_str());
    close_socket(browser->stream());
  };
  beast::get_lowest_layer(child).expires_after(kConnectLimit);
  auto [connect_error] = co_await beast::get_lowest_layer(child).async_connect(child_endpoint(port), kTuple);
  if (connect_error) co_return warn("connect failed", connect_error);
  if (!protocols.empty()) {
    std::string offered;
    for (const std::string& name : protocols) offered += (offered.empty() ? "" : ", ") + name;
    child.set_option(websocket::stream_base::decorator([offered](websocket::request_type& request) {
      request.set(http::beast_http::field::sec_websocket_protocol, offered);
    }));
  }
  auto [handshake_error] = co_await child.async_handshake("127.0.0.1:" + std::to_string(port), target, kTuple);
  if (handshake_error) co_return warn("connect failed", handshake_error);
  beast::get_lowest_layer(child).expires_never();
  child.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  child.read_message_max(http::kWebSocketMessageLimit);
  auto to_child = std::make_shared<bool>(false);
  auto to_browser = std::make_shared<bool>(false);
  pass_control_frames(browser->stream(), child, to_child);
  pass_control_frames(child, browser->stream(), to_browser);
  ReadWhole from_browser = [browser](beast::flat_buffer& buffer) { return http::read_whole(*browser, buffer); };
  ReadWhole from_child = [&child](beast::flat_buffer& buffer) -> async::Task<beast::error_code> {
    auto [ec, n] = co_await child.async_read(buffer, kTuple);
    co_return ec;
  };
  co_await (relay(browser->stream(), from_browser, child) && relay(child, from_child, browser->stream()));
}

}  // namespace zorvane::app::forwarding
