/*
 * A loopback test server that reads one HTTP request per connection. It answers plain requests
 * through the test's route function, or accepts a WebSocket upgrade and then greets, reads and
 * sends as the test has set. One io_context runs every coroutine on a single thread: accept_loop
 * spawns serve_peer for each socket, and serve sends frames through enqueue and drain. Test-thread
 * calls share State under its mutex. Settings are copied when each upgrade arrives, so they must
 * be set before the client connects. send, ping and close act on the newest connection whose
 * greeting is already queued.
 */
#include "test_support/control_stand_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

namespace zorvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

namespace {

// One accepted connection. Everything written goes through `outbox`, drained by one writer at
// a time on the server's thread, so a test's sends never overlap each other or the greeting.
struct Peer {
  // Forwards to the variant, so callers pick the alternative with std::in_place_type followed by
  // the socket, plus the SSL context for TLS.
  template <class... A>
  explicit Peer(A&&... args) : ws(std::forward<A>(args)...) {}

  struct Out {
    enum class Kind { Text, Binary, Ping, Close } kind;
    std::string data;
  };
  // PlainWs or TlsWs, chosen once at accept time by whether the server has a TLS context.
  std::variant<PlainWs, TlsWs> ws;
  // Touched only on the io thread, inside posted handlers and drain, so it needs no lock.
  std::deque<Out> outbox;
  // True while a drain coroutine runs; enqueue starts a new one only when this is false.
  bool writing = false;
  // Set when a Close is taken from the outbox. Items queued after it stay in the outbox and are
  // never written.
  bool closed = false;
};

}  // namespace

// Shared by the test-facing object, the io thread and every coroutine through shared_ptr. io,
// acceptor and tls are used on the server thread; the fields from mutex down are read and written
// under the mutex.
struct ControlStandIn::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  TempDir dir;
  std::filesystem::path ca_file;
  std::thread thread;

  // Mutable so the const getters can lock it.
  mutable std::mutex mutex;
  Greeting greeting = Greeting::Welcome;
  bool reading = true;
  std::vector<Upgrade> upgrades;
  std::vector<Received> received;
  // Counts upgrades only, not plain HTTP requests. The count after each increment is that
  // connection's index in Received, starting at 1.
  int connections = 0;
  int pongs = 0;
  ControlStandIn::Routes routes;
  std::vector<ControlStandIn::HttpCall> http_calls;
  // Set only after the greeting is queued, so null until the first upgraded connection reaches
  // that point.
  std::shared_ptr<Peer> current;
};

namespace {

// Write errors are taken as tuples and dropped, so a failed write ends quietly and drain moves to
// the next item.
template <class Ws>
asio::awaitable<void> write_one(Ws& ws, Peer::Out out) {
  switch (out.kind) {
    case Peer::Out::Kind::Text:
    case Peer::Out::Kind::Binary:
      // Text and Binary share one write and differ only in the frame type set here.
      ws.text(out.kind == Peer::Out::Kind::Text);
      co_await ws.async_write(asio::buffer(out.data), asio::as_tuple(asio::use_awaitable));
      break;
    case Peer::Out::Kind::Ping:
      co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
      break;
    case Peer::Out::Kind::Close:
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      break;
  }
}

// Runs on the io thread. Items that enqueue pushes while a write is suspended are picked up by
// this same loop, which keeps writes in queue order and never overlapping.
asio::awaitable<void> drain(std::shared_ptr<Peer> peer) {
  while (!peer->outbox.empty() && !peer->closed) {
    Peer::Out out = std::move(peer->outbox.front());
    peer->outbox.pop_front();
    // Marked before the close is written, so the loop stops after it even if more items arrived.
    if (out.kind == Peer::Out::Kind::Close) peer->closed = true;
    if (auto* plain = std::get_if<PlainWs>(&peer->ws)) {
      co_await write_one(*plain, std::move(out));
    } else {
      co_await write_one(std::get<TlsWs>(peer->ws), std::move(out));
    }
  }
  // Cleared only after the loop ends, so the next enqueue spawns a fresh writer.
  peer->writing = false;
}

// Queues `out` on the server's thread; starts the writer when none runs.
void enqueue(asio::io_context& io, std::shared_ptr<Peer> peer, Peer::Out out) {
  // Posting moves the push onto the io thread, which keeps outbox and writing single-threaded. io
  // is captured by reference because it lives in State for the server's whole life.
  asio::post(io, [&io, peer, out = std::move(out)]() mutable {
    peer->outbox.push_back(std::move(out));
    // A running drain will reach the new item itself.
    if (peer->writing) return;
    peer->writing = true;
    asio::co_spawn(io, drain(peer), asio::detached);
  });
}

// Answers `request` and every later request on the same connection until it ends.
template <class Stream>
asio::awaitable<void> answer_http(ControlStandIn::State& state, Stream& stream, beast::flat_buffer& buffer,
                                  beast::http::request<beast::http::string_body> request) {
  // Each pass records one call, writes its answer, and reads the next request into the same
  // buffer, which may already hold bytes read past the first request.
  for (;;) {
    // Beast gives an empty string for a missing Authorization header, so calls without one record
    // "".
    ControlStandIn::HttpCall call{std::string(request.method_string()), std::string(request.target()),
                                  std::string(request[beast::http::field::authorization]), request.body()};
    ControlStandIn::Routes routes;
    {
      // The route function is copied under the lock and called after it is released, so a slow
      // route does not block the test's getters.
      std::lock_guard lock(state.mutex);
      state.http_calls.push_back(call);
      routes = state.routes;
    }
    // Without routes the default answer is status 404 with an empty body.
    const ControlStandIn::HttpAnswer answer = routes ? routes(call) : ControlStandIn::HttpAnswer{};
    beast::http::response<beast::http::string_body> response{beast::http::int_to_status(answer.status),
                                                             request.version()};
    response.set(beast::http::field::content_type, "application/json");
    // Keep-alive mirrors the request, so a client that asked to close gets that in the answer
    // before the loop ends.
    response.keep_alive(request.keep_alive());
    response.body() = answer.body;
    response.prepare_payload();
    auto [write_error, written] =
        co_await beast::http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !request.keep_alive()) co_return;
    // Reset before reading, because the next request must be parsed into an empty message.
    request = {};
    auto [read_error, read] =
        co_await beast::http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
  }
}

// Serves one connection from TLS handshake to end. The first request is read on the layer below
// the WebSocket so that a plain HTTP request can be answered without an upgrade.
template <class Ws>
asio::awaitable<void> serve(std::shared_ptr<ControlStandIn::State> state, std::shared_ptr<Peer> peer, Ws& ws) {
  using Greeting = ControlStandIn::Greeting;
  using Kind = Peer::Out::Kind;
  // Only the TLS variant needs the handshake; a failed handshake drops the connection.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [read_error, read_size] =
      co_await beast::http::async_read(ws.next_layer(), buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)read_size;
  if (read_error) co_return;
  // A request without upgrade headers goes to the HTTP routes for the rest of the connection.
  if (!websocket::is_upgrade(request)) {
    co_await answer_http(*state, ws.next_layer(), buffer, std::move(request));
    co_return;
  }
  // Settings are copied once under the lock, so later set_greeting or set_reading calls affect
  // only later connections. For example, the first upgrade raises connections from 0 to 1 and gets
  // index 1.
  int index;
  Greeting greeting;
  bool reading;
  {
    std::lock_guard lock(state->mutex);
    state->upgrades.push_back({std::string(request.target()), std::string(request[beast::http::field::authorization])});
    index = ++state->connections;
    greeting = state->greeting;
    reading = state->reading;
  }
  // Beast calls the control callback only while a read is in progress, so pongs are counted only
  // when this connection reads.
  ws.control_callback([state](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(state->mutex);
    ++state->pongs;
  });
  // Accepts with the request already read, since its bytes are no longer on the socket.
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_error) co_return;
  switch (greeting) {
    case Greeting::Welcome:
      enqueue(state->io, peer, {Kind::Text, R"({"type":"welcome","payload":{"heartbeat_interval_seconds":30}})"});
      break;
    case Greeting::Binary:
      // A two-byte binary frame, for tests of a client's handling of non-text messages.
      enqueue(state->io, peer, {Kind::Binary, "\x01\x02"});
      break;
    case Greeting::Ping:
      enqueue(state->io, peer, {Kind::Text, R"({"type":"ping"})"});
      break;
    case Greeting::Command:
      enqueue(state->io, peer,
              {Kind::Text, R"({"type":"command","payload":{"command_id":"c","action":{"action":"refresh"}}})"});
      break;
    case Greeting::Close:
      enqueue(state->io, peer, {Kind::Close, {}});
      break;
    case Greeting::Garbage:
      enqueue(state->io, peer, {Kind::Text, "not json"});
      break;
    // Nothing is queued, so the client waits for a frame that never comes unless the test sends
    // one.
    case Greeting::Nothing:
      break;
  }
  {
    // Published after the greeting is queued, so a test's first send follows it.
    std::lock_guard lock(state->mutex);
    state->current = peer;
  }
  if (!reading) {
    // Hold the connection open without reading until the server stops.
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Reading also answers the daemon's pings and completes a close.
  for (;;) {
    // A fresh buffer per message, so each record holds only that message's text.
    beast::flat_buffer message;
    // Returns only after a full data message; a close from the client or any socket error ends the
    // coroutine.
    auto [ec, size] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::lock_guard lock(state->mutex);
    // Binary messages are recorded too, as their raw bytes.
    state->received.push_back({index, beast::buffers_to_string(message.data()), std::chrono::steady_clock::now()});
  }
}

// Picks the live alternative so serve is instantiated once for each stream type.
asio::awaitable<void> serve_peer(std::shared_ptr<ControlStandIn::State> state, std::shared_ptr<Peer> peer) {
  if (auto* plain = std::get_if<PlainWs>(&peer->ws)) {
    co_await serve(state, peer, *plain);
  } else {
    co_await serve(state, peer, std::get<TlsWs>(peer->ws));
  }
}

// Ends only when accept fails. Each connection gets its own detached coroutine on the same io
// thread, so connections interleave but never run at once.
asio::awaitable<void> accept_loop(std::shared_ptr<ControlStandIn::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto peer = state->tls ? std::make_shared<Peer>(std::in_place_type<TlsWs>, std::move(socket), *state->tls)
                           : std::make_shared<Peer>(std::in_place_type<PlainWs>, std::move(socket));
    asio::co_spawn(state->io, serve_peer(state, peer), asio::detached);
  }
}

// Queues `out` on the newest connection.
void on_newest(const std::shared_ptr<ControlStandIn::State>& state, Peer::Out out) {
  std::shared_ptr<Peer> current;
  {
    std::lock_guard lock(state->mutex);
    current = state->current;
  }
  // A call made before any upgraded connection has queued its greeting does nothing.
  if (current) enqueue(state->io, std::move(current), std::move(out));
}

}  // namespace

// The certificate names localhost, which is why url() uses that name for TLS.
ControlStandIn::ControlStandIn(bool tls) : state_(std::make_shared<State>()) {
  if (tls) {
    const TestCertificates certificates = make_test_certificates(state_->dir / "tls", {"localhost"});
    state_->ca_file = certificates.ca_file;
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(certificates.cert_file.string());
    state_->tls->use_private_key_file(certificates.key_file.string(), ssl::context::pem);
  }
  // Port 0 lets the kernel choose a free port; port() reads back the bound one.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // A small receive buffer, so a server that stops reading pushes back soon.
  state_->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Spawned before the thread starts, so io.run() has pending work and does not return at once.
  asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
  // The thread holds its own copy of the shared State.
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// stop() makes run() return without resuming the coroutines still waiting, and join waits for that
// before the object is gone.
ControlStandIn::~ControlStandIn() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t ControlStandIn::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ControlStandIn::url() const {
  // TLS must use the name in the certificate; plain HTTP uses the address the acceptor is bound
  // to.
  return (state_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

// Empty when the server was made without TLS.
std::filesystem::path ControlStandIn::ca_file() const { return state_->ca_file; }

void ControlStandIn::set_greeting(Greeting greeting) {
  std::lock_guard lock(state_->mutex);
  state_->greeting = greeting;
}

// Copied per request, so new routes apply from the next HTTP request, including one on an open
// keep-alive connection.
void ControlStandIn::set_routes(Routes routes) {
  std::lock_guard lock(state_->mutex);
  state_->routes = std::move(routes);
}

std::vector<ControlStandIn::HttpCall> ControlStandIn::http_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->http_calls;
}

void ControlStandIn::set_reading(bool reading) {
  std::lock_guard lock(state_->mutex);
  state_->reading = reading;
}

void ControlStandIn::send(const std::string& text) { on_newest(state_, {Peer::Out::Kind::Text, text}); }

void ControlStandIn::ping() { on_newest(state_, {Peer::Out::Kind::Ping, {}}); }

// Once the close frame is taken from the queue, later send, ping and close calls on that
// connection are never written.
void ControlStandIn::close() { on_newest(state_, {Peer::Out::Kind::Close, {}}); }

std::vector<ControlStandIn::Upgrade> ControlStandIn::upgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::vector<ControlStandIn::Received> ControlStandIn::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

int ControlStandIn::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace zorvane::test

namespace zorvane::test {

int ControlStandIn::pong_frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->pongs;
}

}  // namespace zorvane::test
