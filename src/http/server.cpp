#include "http/server.hpp"

#include "async/accept.hpp"
#include "http/body_pace.hpp"
#include "http/connection.hpp"
#include "http/message_budget.hpp"
#include "http/quota.hpp"
#include "http/rejection.hpp"
#include "http/watchdog.hpp"
#include "http/websocket.hpp"
#include "util/peer_owner.hpp"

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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

namespace zorvane::http {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Parser = beast_http::request_parser<beast_http::string_body>;
using Watch = Watchdog::Watch;

// Writes the answer; false when the peer is gone. `head`: the header only, with the Content-Length
// the body would have had.
async::Task<bool> send(beast::tcp_stream& stream, Watchdog& watchdog, Response& response, unsigned version,
                       bool keep_alive, bool head, std::chrono::steady_clock::duration limit) {
  response.version(version);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  if (head) response.body().clear();
  watchdog.set_after(Watch::client, stream.socket(), limit);
  auto [ec, written] = co_await beast_http::async_write(stream.socket(), response, kAwait);
  watchdog.clear(Watch::client);
  co_return !ec;
}

// Closes after an answer sent before the request was read whole. What the peer still sends is
// read and dropped for a moment first (at most 2 s and 8 MiB): closing with unread bytes resets
// the connection, and the peer could lose the answer.
async::Task<void> linger_close(beast::tcp_stream& stream, Watchdog& watchdog) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  watchdog.set_after(Watch::client, stream.socket(), std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; drained < (std::size_t{8} << 20);) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), kAwait);
    if (ec) break;
    drained += n;
  }
  watchdog.clear(Watch::client);
}

async::Task<void> refuse(beast::tcp_stream& stream, Watchdog& watchdog, Status status, std::string_view text,
                         unsigned version) {
  Response answer = rejection_response(status, std::string(text));
  if (co_await send(stream, watchdog, answer, version, false, false, std::chrono::seconds(60))) {
    co_await linger_close(stream, watchdog);
  }
}

// A malformed request (as opposed to a peer that went away or stalled) is answered before closing.
bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

// The server's connections, for the cap. Each connection owns a slot while it runs; the slot
// says whether it waits for a request's header (it may be closed to make room) and lets another
// thread close it on its own strand.
class Connections {
 public:
  struct Slot {
    explicit Slot(asio::any_io_executor strand) : strand(std::move(strand)) {}
    const asio::any_io_executor strand;
    // Read and written on the strand only: the stream while it is the connection's, and whether
    // it was closed to make room.
    beast::tcp_stream* stream = nullptr;
    bool evicted = false;
    // Whether it waits for a request's header; only such a connection is closed to make room.
    std::atomic<bool> waiting{true};
  };

  explicit Connections(std::size_t limit) : limit_(limit) {}

  // A slot for a new connection, or nothing when the cap is reached and no connection waits for
  // a header. At the cap, the oldest waiting connection is closed to make room.
  std::shared_ptr<Slot> admit(asio::any_io_executor strand) {
    std::shared_ptr<Slot> evict;
    std::shared_ptr<Slot> slot = std::make_shared<Slot>(std::move(strand));
    {
      std::lock_guard lock(mutex_);
      if (slots_.size() >= limit_) {
        auto oldest = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->waiting.load(); });
        if (oldest == slots_.end()) return nullptr;
        evict = *oldest;
        slots_.erase(oldest);
      }
      slots_.push_back(slot);
    }
    if (evict) {
      asio::post(evict->strand, [evict] {
        // A request that arrived meanwhile is served; the cap is passed by one until it ends.
        if (!evict->waiting || !evict->stream) return;
        evict->evicted = true;
        beast::error_code ignored;
        evict->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        evict->stream->socket().close(ignored);
      });
    }
    return slot;
  }

  void release(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mutex_);
    auto found = std::find(slots_.begin(), slots_.end(), slot);
    if (found != slots_.end()) slots_.erase(found);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Slot>> slots_;  // oldest first
};

// Holds a connection's slot while it runs: the stream is the slot's until the connection ends or
// hands it to a WebSocket.
class SlotGuard {
 public:
  SlotGuard(Connections& connections, std::shared_ptr<Connections::Slot> slot, beast::tcp_stream& stream)
      : connections_(connections), slot_(std::move(slot)) {
    slot_->stream = &stream;
  }
  ~SlotGuard() {
    slot_->stream = nullptr;
    connections_.release(slot_);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  Connections::Slot& slot() { return *slot_; }
  void waiting(bool now) { slot_->waiting = now; }

 private:
  Connections& connections_;
  std::shared_ptr<Connections::Slot> slot_;
};

struct Shared {
  Shared(std::shared_ptr<const Service> of, const Caps& caps)
      : service(std::move(of)),
        connections(service->max_connections),
        websockets(std::make_shared<Quota>(caps.websockets, caps.websockets_per_peer)),
        bodies(std::make_shared<Quota>(caps.bodies, caps.bodies_per_peer)),
        message_budget(std::make_shared<MessageBudget>(caps.message_budget)) {}
  const std::shared_ptr<const Service> service;
  Connections connections;
  const std::shared_ptr<Quota> websockets;
  const std::shared_ptr<Quota> bodies;
  const std::shared_ptr<MessageBudget> message_budget;
};

std::string seconds_text(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// A read's failure as the connection's end: nothing when the peer closed or the connection was
// closed to make room, else its text.
std::optional<std::string> read_failure(const Connections::Slot& slot, const beast::error_code& ec,
                                        std::string_view what, std::chrono::steady_clock::duration limit) {
  if (slot.evicted) return std::nullopt;
  if (ec == beast::error::timeout)
    return std::string(what) + " not received within " + seconds_text(limit) + " seconds";
  return std::string("failed to read the ") + std::string(what) + ": " + ec.message();
}

// A body that fell behind its pace; the stream closed the connection at the deadline.
std::string too_slow(const Deadlines& deadlines) {
  return "request body arrived slower than " + std::to_string(deadlines.min_body_rate) + " bytes a second";
}

// `watchdog` watches the stream until it is the WebSocket's, which keeps its own time.
async::Task<std::optional<std::string>> run_websocket(beast::tcp_stream stream, Exchange exchange,
                                                      std::shared_ptr<Shared> shared, std::string peer,
                                                      Watchdog& watchdog) {
  std::optional<Quota::Ticket> ticket = shared->websockets->take(peer);
  if (!ticket) {
    co_await refuse(stream, watchdog, Status::service_unavailable, kTooManyWebSockets, exchange.request.version());
    co_return std::nullopt;
  }
  watchdog.clear(Watch::client);
  WebSocket::Stream ws(std::move(stream));
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  const std::size_t limit = exchange.upgrade_message_limit;
  ws.read_message_max(limit == 0 ? kWebSocketMessageLimit : limit);
  if (!exchange.upgrade_protocol.empty()) {
    ws.set_option(beast::websocket::stream_base::decorator(
        [protocol = exchange.upgrade_protocol](beast::websocket::response_type& answer) {
          answer.set(beast_http::field::sec_websocket_protocol, protocol);
        }));
  }
  auto [ec] = co_await ws.async_accept(exchange.request, kAwait);
  if (ec) co_return "WebSocket handshake failed: " + ec.message();
  co_await exchange.upgrade(std::make_shared<WebSocket>(std::move(ws), shared->message_budget));
  co_return std::nullopt;
}

// The interim answer a client that sent "Expect: 100-continue" waits for before its body.
async::Task<std::optional<std::string>> send_continue(beast::tcp_stream& stream, Watchdog& watchdog,
                                                      const Request& head, std::chrono::steady_clock::duration limit) {
  if (!beast::iequals(head[beast_http::field::expect], "100-continue")) co_return std::nullopt;
  beast_http::response<beast_http::empty_body> proceed(Status::continue_, head.version());
  watchdog.set_after(Watch::client, stream.socket(), limit);
  auto [ec, n] = co_await beast_http::async_write(stream.socket(), proceed, kAwait);
  watchdog.clear(Watch::client);
  if (ec) co_return "failed to write the interim answer: " + ec.message();
  co_return std::nullopt;
}

// The claimed handler's answer, or the router's.
async::Task<Response> answer(const Service& service, Exchange& exchange, const Handler* claimed = nullptr) {
  try {
    if (claimed && *claimed) co_return co_await (*claimed)(exchange);
    co_return co_await service.router.dispatch(exchange);
  } catch (const std::exception&) {
    // A handler's unexpected failure (foreign code included) is the client's 500, not the
    // connection's end.
  }
  co_return text_response(Status::internal_server_error, "Internal Server Error");
}

// Serves requests until the connection ends; the failure that ended it, if one did.
async::Task<std::optional<std::string>> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared,
                                                         std::shared_ptr<Connections::Slot> slot) {
  const Service& service = *shared->service;
  const Deadlines& deadlines = service.deadlines;
  beast::error_code no_address;
  const std::string peer = socket.remote_endpoint(no_address).address().to_string();
  beast::tcp_stream stream(std::move(socket));
  // Every bound below is the watchdog's: one timer for the connection's life, not one per read.
  Watchdog watchdog(stream.get_executor());
  std::optional<SlotGuard> guard(std::in_place, shared->connections, std::move(slot), stream);
  // Bytes read past one request belong to the next; the buffer lives as long as the connection.
  beast::flat_buffer buffer;
  for (;;) {
    guard->waiting(true);
    // A silent peer between requests is idle, not failing: it may wait `idle` for its next request.
    if (buffer.size() == 0) {
      watchdog.set_after(Watch::client, stream.socket(), deadlines.idle);
      auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(4096), kAwait);
      watchdog.clear(Watch::client);
      if (ec) co_return std::nullopt;
      buffer.commit(n);
    }
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // Checked below, once the screen has seen the header.
    parser.body_limit(boost::none);
    // A header already whole in the buffer (the usual case) is parsed here: a read would still hand
    // its completion to the loop, a switch to another thread with nothing to wait for.
    beast::error_code read_error;
    buffer.consume(parser.put(buffer.data(), read_error));
    if (read_error == beast_http::error::need_more) {
      watchdog.set_after(Watch::client, stream.socket(), deadlines.header);
      std::tie(read_error, std::ignore) =
          co_await beast_http::async_read_header(stream.socket(), buffer, parser, kAwait);
      watchdog.clear(Watch::client);
      if (read_error && watchdog.expired(Watch::client)) read_error = beast::error::timeout;
    }
    if (read_error == beast_http::error::header_limit) {
      co_await refuse(stream, watchdog, Status::request_header_fields_too_large, kHeaderTooLarge, 11);
      co_return std::nullopt;
    }
    if (read_error) {
      if (is_parse_error(read_error)) {
        co_await refuse(stream, watchdog, Status::bad_request, kBadRequest, 11);
        co_return std::nullopt;
      }
      co_return read_failure(guard->slot(), read_error, "request header", deadlines.header);
    }
    guard->waiting(false);
    const Request& head = parser.get();
    const unsigned version = head.version();
    const bool is_head = head.method() == Method::head;
    bool keep_alive = head.keep_alive();
    const bool has_body = head.chunked() || parser.content_length().value_or(0) > 0;

    if (service.screen) {
      if (std::optional<Response> early = co_await service.screen(head)) {
        // The body was not read, so the connection cannot carry another request.
        if (has_body) keep_alive = false;
        if (!co_await send(stream, watchdog, *early, version, keep_alive, is_head, deadlines.body)) {
          co_return "failed to write the answer";
        }
        if (!keep_alive) {
          co_await linger_close(stream, watchdog);
          co_return std::nullopt;
        }
        continue;
      }
    }
    std::string_view target(head.target().data(), head.target().size());
    Handler claimed;
    if (service.claim) claimed = co_await service.claim(head);
    if (claimed || service.router.streams(head.method(), target)) {
      // Held while the handler runs: it reads the body as it pleases.
      std::optional<Quota::Ticket> body_ticket;
      if (has_body) {
        body_ticket = shared->bodies->take(peer);
        if (!body_ticket) {
          co_await refuse(stream, watchdog, Status::service_unavailable, kTooManyBodies, version);
          co_return std::nullopt;
        }
        if (auto failed = co_await send_continue(stream, watchdog, head, deadlines.body)) co_return failed;
      }
      Exchange exchange;
      exchange.request.base() = head.base();
      Connection connection(stream, buffer, watchdog, std::move(parser), deadlines, is_head, keep_alive);
      exchange.connection = &connection;
      Response response = co_await answer(service, exchange, &claimed);
      // The handler's own socket is gone with its frame.
      watchdog.clear(Watch::upstream);
      body_ticket.reset();
      // The stream closed itself at the pace's deadline.
      if (connection.too_slow()) co_return too_slow(deadlines);
      if (exchange.upgrade && response.result() == Status::switching_protocols) {
        guard->slot().stream = nullptr;
        co_return co_await run_websocket(std::move(stream), std::move(exchange), shared, peer, watchdog);
      }
      const bool reusable = keep_alive && connection.body_ended();
      if (connection.answered()) {
        if (reusable && connection.complete()) continue;
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return std::nullopt;
      }
      if (!co_await send(stream, watchdog, response, version, reusable, is_head, deadlines.body)) {
        if (guard->slot().evicted) co_return std::nullopt;
        co_return "failed to write the answer";
      }
      if (!reusable) {
        co_await linger_close(stream, watchdog);
        co_return std::nullopt;
      }
      continue;
    }
    if (parser.content_length().value_or(0) > kBodyLimit) {
      co_await refuse(stream, watchdog, Status::payload_too_large, kBodyTooLarge, version);
      co_return std::nullopt;
    }
    std::optional<Quota::Ticket> body_ticket;
    if (has_body) {
      body_ticket = shared->bodies->take(peer);
      if (!body_ticket) {
        co_await refuse(stream, watchdog, Status::service_unavailable, kTooManyBodies, version);
        co_return std::nullopt;
      }
      if (auto failed = co_await send_continue(stream, watchdog, head, deadlines.body)) co_return failed;
    }
    parser.body_limit(kBodyLimit);
    BodyPace pace(deadlines);
    beast::error_code body_error;
    while (!parser.is_done()) {
      beast::error_code failed;
      std::size_t got = put_buffered(parser, buffer, failed);
      if (got == 0 && !failed) {
        watchdog.set(Watch::client, stream.socket(), pace.next_deadline());
        std::tie(failed, got) = co_await beast_http::async_read_some(stream.socket(), buffer, parser, kAwait);
        watchdog.clear(Watch::client);
        if (failed && watchdog.expired(Watch::client)) failed = beast::error::timeout;
      }
      if (failed) {
        body_error = failed;
        break;
      }
      pace.arrived(got);
    }
    body_ticket.reset();
    if (body_error == beast::error::timeout && pace.paced()) co_return too_slow(deadlines);
    if (body_error == beast_http::error::body_limit) {
      co_await refuse(stream, watchdog, Status::payload_too_large, kBodyTooLarge, version);
      co_return std::nullopt;
    }
    if (body_error) {
      if (is_parse_error(body_error)) {
        co_await refuse(stream, watchdog, Status::bad_request, kBadRequest, version);
        co_return std::nullopt;
      }
      co_return read_failure(guard->slot(), body_error, "request body", deadlines.body);
    }

    Exchange exchange;
    exchange.request = parser.release();
    Response response = co_await answer(service, exchange);
    if (exchange.upgrade && response.result() == Status::switching_protocols) {
      // The WebSocket takes the stream: it is no longer the slot's to close, yet still counts.
      guard->slot().stream = nullptr;
      co_return co_await run_websocket(std::move(stream), std::move(exchange), shared, peer, watchdog);
    }
    if (!co_await send(stream, watchdog, response, version, keep_alive, is_head, deadlines.body)) {
      if (guard->slot().evicted) co_return std::nullopt;
      co_return "failed to write the answer";
    }
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return std::nullopt;
    }
  }
}

// Answers a connection past the cap without reading it, within a short bound.
async::Task<void> answer_unavailable(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  Watchdog watchdog(stream.get_executor());
  Response answer = rejection_response(Status::service_unavailable, std::string(kTooManyConnections));
  if (co_await send(stream, watchdog, answer, 11, false, false, std::chrono::seconds(5))) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

void log_line(const Service& service, const std::string& line) {
  if (service.log) service.log(line);
}

}  // namespace

Caps Caps::for_connections(std::size_t max_connections) {
  const std::size_t websockets = std::max<std::size_t>(max_connections / 2, 1);
  const std::size_t bodies = std::max<std::size_t>(max_connections / 4, 1);
  return Caps{.websockets = websockets,
              .websockets_per_peer = std::max<std::size_t>(websockets * 3 / 4, 1),
              .bodies = bodies,
              .bodies_per_peer = std::max<std::size_t>(bodies * 3 / 4, 1),
              .message_budget = kDefaultMessageBudget};
}

async::Task<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Service> service) {
  auto shared =
      std::make_shared<Shared>(service, service->caps.value_or(Caps::for_connections(service->max_connections)));
  auto start = [shared](tcp::socket socket) {
    // Another user of this machine is served nothing: closed before a byte is read. The check is
    // one query the kernel answers at once.
    if (const util::PeerCheck peer = util::check_peer(socket.native_handle()); !util::admitted(peer)) {
      log_line(*shared->service, util::refusal_text(peer));
      return;
    }
    // Small writes go out at once, also a WebSocket's (a terminal's sequence notice, then its chunk).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto strand = socket.get_executor();
    std::shared_ptr<Connections::Slot> slot = shared->connections.admit(strand);
    if (!slot) {
      asio::co_spawn(strand, answer_unavailable(std::move(socket)), asio::detached);
      return;
    }
    // A connection's failure concerns that connection alone: one line where it ends.
    auto ended = [shared](std::exception_ptr error, std::optional<std::string> failure) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
          // Whatever a WebSocket session let escape, foreign code's errors included.
          failure = thrown.what();
        }
      }
      if (failure) log_line(*shared->service, "connection failed: " + *failure);
    };
    asio::co_spawn(strand, serve_connection(std::move(socket), shared, std::move(slot)), std::move(ended));
  };
  auto notice = [service](const boost::system::error_code& error) {
    log_line(*service, "accept failed, trying again: " + error.message());
  };
  const boost::system::error_code failed = co_await async::accept_loop(acceptor, start, notice, service->place);
  throw boost::system::system_error(failed);
}

}  // namespace zorvane::http
