#include "async/runtime.hpp"
#include "http/connection.hpp"
#include "http/rejection.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

async::Task<void> echo_messages(std::shared_ptr<WebSocket> socket) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await socket->stream().async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket->stream().text(true);
    co_await socket->stream().async_write(buffer.data(), asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

async::Task<void> echo_read_messages(std::shared_ptr<WebSocket> socket) {
  while (std::optional<WebSocketMessage> message = co_await read_message(*socket)) {
    if (!co_await send_message(*socket, message->binary, message->data)) co_return;
  }
}

std::shared_ptr<Service> sample_service() {
  auto service = std::make_shared<Service>();
  service->screen = [](const Request& request) -> async::Task<std::optional<Response>> {
    if (request[beast_http::field::host] == "blocked") co_return text_response(Status::forbidden, "blocked");
    co_return std::nullopt;
  };
  service->router.add(Method::get, "/hello",
                      [](Exchange&) -> async::Task<Response> { co_return text_response(Status::ok, "hi"); });
  service->router.add(Method::post, "/echo", [](Exchange& exchange) -> async::Task<Response> {
    co_return text_response(Status::ok, exchange.request.body());
  });
  service->router.add(Method::get, "/ws", [](Exchange& exchange) -> async::Task<Response> {
    co_return accept_websocket(exchange, echo_messages, kWebSocketMessageLimit);
  });
  // Echoes through read_message: limited to 1 MiB a message, and charged to the budget.
  service->router.add(Method::get, "/ws-small", [](Exchange& exchange) -> async::Task<Response> {
    co_return accept_websocket(exchange, echo_read_messages, std::size_t{1} << 20);
  });
  // Reads its body as it comes and answers with its length.
  service->router.add(
      Method::post, "/count",
      [](Exchange& exchange) -> async::Task<Response> {
        std::array<char, 4096> piece;
        std::size_t total = 0;
        while (std::size_t got = co_await exchange.connection->read_body(asio::buffer(piece))) total += got;
        co_return text_response(Status::ok, std::to_string(total));
      },
      Body::Streamed);
  return service;
}

class HttpServer : public ::testing::Test {
 protected:
  explicit HttpServer(const std::function<void(Service&)>& adjust = {})
      : acceptor_(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::shared_ptr<Service> service = sample_service();
    service->log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    if (adjust) adjust(*service);
    asio::co_spawn(runtime_.executor(), serve(std::move(acceptor_), service), asio::detached);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  static void send(tcp::socket& socket, const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }

  // One answer; `head` for an answer to HEAD, which has no body whatever its Content-Length.
  Response receive(tcp::socket& socket, bool head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    beast::error_code ec;
    beast_http::read(socket, buffer_, parser, ec);
    if (ec) throw beast::system_error(ec);
    return parser.release();
  }

  // Whether the server closed the connection (reads until end of stream).
  bool closed(tcp::socket& socket) {
    char byte;
    beast::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
  async::Runtime runtime_{2, 1};
  asio::io_context client_io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  beast::flat_buffer buffer_;
};

TEST_F(HttpServer, KeepsAConnectionAliveAndAnswersHeadWithoutABody) {
  tcp::socket socket = connect();
  send(socket, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nHEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  Response first = receive(socket);
  EXPECT_EQ(first.body(), "hi");
  Response head = receive(socket, true);
  EXPECT_EQ(head.result(), Status::ok);
  EXPECT_EQ(head[beast_http::field::content_length], "2");
  // Had the HEAD answer carried its body, these bytes would precede the next status line.
  send(socket, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(receive(socket).body(), "abc");
  send(socket, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(receive(socket).body(), "hi");
  EXPECT_TRUE(closed(socket));
}

TEST_F(HttpServer, Answers431ToAHeaderPast64KiB) {
  tcp::socket socket = connect();
  send(socket, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(65 * 1024, 'a') + "\r\n\r\n");
  Response response = receive(socket);
  EXPECT_EQ(response.result(), Status::request_header_fields_too_large);
  EXPECT_TRUE(closed(socket));
}

TEST_F(HttpServer, Answers413ToAnOversizedLengthBeforeTheBodyIsSent) {
  tcp::socket socket = connect();
  send(socket, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n");
  Response response = receive(socket);
  EXPECT_EQ(response.result(), Status::payload_too_large);
  EXPECT_EQ(response.body(), kBodyTooLarge);
}

std::string chunked(std::size_t size) {
  std::string out;
  const std::size_t chunk = 64 * 1024;
  for (std::size_t sent = 0; sent < size; sent += chunk) {
    std::size_t n = std::min(chunk, size - sent);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'b') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(HttpServer, CountsChunkedBodiesAgainstTheLimit) {
  const std::string header = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    tcp::socket socket = connect();
    send(socket, header + chunked(kBodyLimit));
    Response response = receive(socket);
    EXPECT_EQ(response.result(), Status::ok);
    EXPECT_EQ(response.body().size(), kBodyLimit);
  }
  tcp::socket socket = connect();
  beast::error_code ignored;
  // The server may answer and close before every byte is written.
  asio::write(socket, asio::buffer(header + chunked(kBodyLimit + 1)), ignored);
  EXPECT_EQ(receive(socket).result(), Status::payload_too_large);
}

TEST_F(HttpServer, SendsContinueBeforeReadingAnExpectedBody) {
  tcp::socket socket = connect();
  send(socket, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Response interim = receive(socket);
  EXPECT_EQ(interim.result(), Status::continue_);
  send(socket, "hello");
  EXPECT_EQ(receive(socket).body(), "hello");
}

TEST_F(HttpServer, LetsTheScreenAnswerBeforeTheBodyAndThenCloses) {
  tcp::socket socket = connect();
  send(socket, "POST /echo HTTP/1.1\r\nHost: blocked\r\nContent-Length: 100\r\n\r\n");
  Response response = receive(socket);
  EXPECT_EQ(response.result(), Status::forbidden);
  EXPECT_EQ(response[beast_http::field::connection], "close");
  EXPECT_TRUE(closed(socket));
}

TEST_F(HttpServer, AnswersAMalformedRequestWith400) {
  tcp::socket socket = connect();
  send(socket, "GET /hello HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(receive(socket).result(), Status::bad_request);
  EXPECT_TRUE(closed(socket));
}

TEST_F(HttpServer, HandsAnAcceptedUpgradeToTheSession) {
  tcp::socket plain = connect();
  send(plain, "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
  Response refused = receive(plain);
  EXPECT_EQ(refused.result(), Status::bad_request);
  EXPECT_EQ(refused.body(), "Connection header did not include 'upgrade'");

  beast::websocket::stream<tcp::socket> ws(connect());
  ws.handshake("localhost", "/ws");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ping");
  ws.close(beast::websocket::close_code::normal);
}

// The browser-playing test client: a refused upgrade gives the server's answer, a read without a
// message times out and leaves the socket usable, and the server's close ends a read.
TEST_F(HttpServer, TestWebSocketClientSeesRefusalsTimeoutsAndCloses) {
  auto refused = test::WsClient::open("127.0.0.1", port_, "/ws", {{"Host", "blocked"}});
  ASSERT_TRUE(std::holds_alternative<test::WsClient::Refusal>(refused));
  EXPECT_EQ(std::get<test::WsClient::Refusal>(refused).result(), Status::forbidden);
  EXPECT_EQ(std::get<test::WsClient::Refusal>(refused).body(), "blocked");

  auto client = test::WsClient::connect("127.0.0.1", port_, "/ws");
  EXPECT_EQ(std::get<test::WsEnd>(client->read(std::chrono::milliseconds(100))), test::WsEnd::TimedOut);
  client->send_json({{"type", "ping"}});
  EXPECT_EQ(client->read_json(), nlohmann::json({{"type", "ping"}}));
  // A message larger than a socket buffer goes whole both ways (the echo answers in text).
  const std::string large(3 << 20, 'x');
  client->send_binary(large);
  auto echoed = client->read();
  ASSERT_TRUE(std::holds_alternative<test::WsMessage>(echoed));
  EXPECT_EQ(std::get<test::WsMessage>(echoed).data, large);
  client->close();
  EXPECT_EQ(std::get<test::WsEnd>(client->read()), test::WsEnd::Closed);
}

// Three connections at most, and a header that must arrive within a moment of its first byte.
class CappedServer : public HttpServer {
 protected:
  CappedServer()
      : HttpServer([](Service& service) {
          service.max_connections = 3;
          service.caps = Caps{.websockets = 3,
                              .websockets_per_peer = 3,
                              .bodies = 3,
                              .bodies_per_peer = 3,
                              .message_budget = kDefaultMessageBudget};
          service.deadlines.header = std::chrono::milliseconds(200);
        }) {}

  // The server has taken (and holds) the connection once it answers a request on it.
  tcp::socket answered_connection() {
    tcp::socket socket = connect();
    send(socket, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(socket).body(), "hi");
    return socket;
  }
};

TEST_F(CappedServer, ClosesTheOldestWaitingConnectionToAdmitOneBeyondTheCap) {
  tcp::socket oldest = answered_connection();
  tcp::socket second = answered_connection();
  tcp::socket third = answered_connection();
  tcp::socket newest = connect();
  send(newest, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(receive(newest).body(), "hi");
  EXPECT_TRUE(closed(oldest));
  // The others were left alone: each still answers.
  for (tcp::socket* kept : {&second, &third}) {
    send(*kept, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(*kept).body(), "hi");
  }
  // Making room is no connection's failure.
  EXPECT_TRUE(log().empty()) << log().front();
}

TEST_F(CappedServer, Answers503WhenEveryConnectionIsBusy) {
  std::vector<beast::websocket::stream<tcp::socket>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.emplace_back(connect()).handshake("localhost", "/ws");
  }
  tcp::socket refused = connect();
  Response answer = receive(refused);
  EXPECT_EQ(answer.result(), Status::service_unavailable);
  EXPECT_EQ(answer.body(), kTooManyConnections);
  EXPECT_TRUE(closed(refused));
  // Once a session ends, its place is free again.
  sessions.front().close(beast::websocket::close_code::normal);
  EXPECT_TRUE(test::eventually([&] {
    tcp::socket socket = connect();
    send(socket, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    return receive(socket).result() == Status::ok;
  }));
}

// About time passing: a header begun and never finished is dropped at its own deadline, far
// shorter than a silent connection's, and the failure is logged in one line.
TEST_F(CappedServer, DropsAHeaderThatStallsPastItsDeadlineAndLogsIt) {
  tcp::socket stalled = connect();
  send(stalled, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: a");
  EXPECT_TRUE(closed(stalled));
  EXPECT_TRUE(test::eventually([&] { return log().size() == 1; }));
  ASSERT_EQ(log().size(), 1u);
  EXPECT_TRUE(log()[0].starts_with("connection failed: request header not received within ")) << log()[0];
}

// Room for long-held work, set small: two WebSockets and one body from each peer address, three
// WebSockets and two bodies in all, and 1 MiB of unfinished WebSocket messages over all sockets.
// Peers are told apart by their loopback address (127.0.0.0/8 all reaches the server).
class CapsServer : public HttpServer {
 protected:
  CapsServer()
      : HttpServer([](Service& service) {
          service.caps = Caps{.websockets = 3,
                              .websockets_per_peer = 2,
                              .bodies = 2,
                              .bodies_per_peer = 1,
                              .message_budget = std::size_t{1} << 20};
          service.deadlines.min_body_rate = 0;
        }) {}

  tcp::socket connect_from(const std::string& address) {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(address), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }

  // The head of the server's first answer, with its body when it has one.
  static Response answer_on(tcp::socket& socket) {
    beast::flat_buffer buffer;
    beast_http::response_parser<beast_http::string_body> parser;
    beast_http::read(socket, buffer, parser);
    return parser.release();
  }
};

enum class Hold { WebSocket, Body, StreamedBody };

// Opens the held work on `socket`: an upgrade, or a request whose body is announced and never
// sent (it asks for "100 Continue", the server's sign that it reads the body).
void start_hold(tcp::socket& socket, Hold hold) {
  const std::string request = hold == Hold::WebSocket
                                  ? "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                                  : std::string(hold == Hold::Body ? "POST /echo" : "POST /count") +
                                        " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  asio::write(socket, asio::buffer(request));
}

TEST_F(CapsServer, AdmitsWebSocketsAndBodiesUpToTheirCapsPerPeerAndInAll) {
  struct Step {
    Hold hold;
    std::string peer;
    bool admitted;
  };
  const Step steps[] = {
      {Hold::WebSocket, "127.0.0.1", true},    {Hold::WebSocket, "127.0.0.1", true},
      {Hold::WebSocket, "127.0.0.1", false},                                           // the peer's two are open
      {Hold::WebSocket, "127.0.0.2", true},    {Hold::WebSocket, "127.0.0.3", false},  // three in all
      {Hold::Body, "127.0.0.1", true},         {Hold::StreamedBody, "127.0.0.1", false},
      {Hold::StreamedBody, "127.0.0.2", true}, {Hold::Body, "127.0.0.3", false},
  };
  std::vector<tcp::socket> held;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.peer + " " + std::to_string(static_cast<int>(step.hold)));
    tcp::socket socket = connect_from(step.peer);
    start_hold(socket, step.hold);
    const Response answer = answer_on(socket);
    if (step.admitted) {
      EXPECT_EQ(answer.result(), step.hold == Hold::WebSocket ? Status::switching_protocols : Status::continue_);
      held.push_back(std::move(socket));
      continue;
    }
    EXPECT_EQ(answer.result(), Status::service_unavailable);
    EXPECT_EQ(answer.body(), step.hold == Hold::WebSocket ? kTooManyWebSockets : kTooManyBodies);
    EXPECT_TRUE(closed(socket));
  }
  // Requests without a body still get through, from every peer.
  tcp::socket plain = connect_from("127.0.0.1");
  send(plain, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer_on(plain).body(), "hi");
  // A place comes back when its holder ends: the first WebSocket, then the first body.
  held.front().close();
  EXPECT_TRUE(test::eventually([&] {
    tcp::socket socket = connect_from("127.0.0.3");
    start_hold(socket, Hold::WebSocket);
    return answer_on(socket).result() == Status::switching_protocols;
  }));
  asio::write(held[3], asio::buffer(std::string(1000, 'b')));
  EXPECT_EQ(answer_on(held[3]).body(), std::string(1000, 'b'));
  tcp::socket later = connect_from("127.0.0.3");
  start_hold(later, Hold::Body);
  EXPECT_EQ(answer_on(later).result(), Status::continue_);
}

using WsStream = beast::websocket::stream<tcp::socket>;

// The close code a socket's next read ends with; nothing when a message came instead.
std::optional<std::uint16_t> close_code_of(WsStream& ws, std::string* message = nullptr) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  if (!ec) {
    if (message) *message = beast::buffers_to_string(buffer.data());
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(ws.reason().code);
}

TEST_F(CapsServer, ClosesAWebSocketWhoseMessagePassesItsRouteLimit) {
  struct Case {
    std::size_t size;
    bool echoed;
  };
  for (const Case c : {Case{std::size_t{1} << 20, true}, Case{(std::size_t{1} << 20) + 1, false}}) {
    SCOPED_TRACE(c.size);
    WsStream ws(connect());
    ws.handshake("localhost", "/ws-small");
    beast::error_code ignored;
    ws.write(asio::buffer(std::string(c.size, 'm')), ignored);
    std::string echoed;
    const std::optional<std::uint16_t> code = close_code_of(ws, &echoed);
    if (c.echoed) {
      EXPECT_FALSE(code);
      EXPECT_EQ(echoed.size(), c.size);
    } else {
      EXPECT_EQ(code, std::optional<std::uint16_t>(beast::websocket::close_code::too_big));
    }
  }
}

// Two sockets each begin a message of 700 KiB, together past the 1 MiB budget: the second is closed
// as too big, the first's message goes through whole; the budget is free again afterwards.
TEST_F(CapsServer, SharesOneBudgetForUnfinishedMessagesBetweenSockets) {
  const std::string part(700 << 10, 'p');
  WsStream first(connect());
  WsStream second(connect());
  first.handshake("localhost", "/ws-small");
  second.handshake("localhost", "/ws-small");
  beast::error_code ignored;
  first.write_some(false, asio::buffer(part), ignored);
  // The server answers a ping only after it has read (and charged) the piece before it, so the
  // first piece is held before the second arrives, however slow the server is.
  first.ping({});
  std::array<unsigned char, 2> pong{};
  asio::read(first.next_layer(), asio::buffer(pong));
  ASSERT_EQ(pong, (std::array<unsigned char, 2>{0x8A, 0x00}));
  second.write_some(false, asio::buffer(part), ignored);
  EXPECT_EQ(close_code_of(second), std::optional<std::uint16_t>(beast::websocket::close_code::too_big));
  first.write_some(true, asio::buffer(std::string("end")), ignored);
  std::string message;
  EXPECT_FALSE(close_code_of(first, &message));
  EXPECT_EQ(message, part + "end");
  // Each socket's charge was given back: another 700 KiB message fits.
  EXPECT_TRUE(test::eventually([&] {
    try {
      WsStream again(connect());
      again.handshake("localhost", "/ws-small");
      again.write(asio::buffer(part));
      std::string echoed;
      return !close_code_of(again, &echoed) && echoed == part;
    } catch (const boost::system::system_error&) {
      return false;  // refused while the closed socket's place is still held
    }
  }));
}

// A body must average 1,000 bytes a second once 100 ms have passed since it began.
class PacedServer : public HttpServer {
 protected:
  PacedServer()
      : HttpServer([](Service& service) {
          service.deadlines.min_body_rate = 1000;
          service.deadlines.body_grace = std::chrono::milliseconds(100);
        }) {}
};

// About time passing: the slow client sends a byte every 20 ms (50 bytes a second) until the
// server closes the connection; buffered and streamed routes alike drop it and log why. A body
// sent at once is unaffected.
TEST_F(PacedServer, DropsABodyThatFallsBehindItsMinimumRate) {
  const std::string targets[] = {"/echo", "/count"};
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i]);
    tcp::socket slow = connect();
    send(slow, "POST " + targets[i] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    // Bounded: 20 s at most, though the server closes soon after its grace.
    bool dropped = false;
    for (int sent = 0; sent < 1000 && !dropped; ++sent) {
      pollfd readable{.fd = slow.native_handle(), .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 20) > 0) dropped = closed(slow);
      beast::error_code ignored;
      if (!dropped) asio::write(slow, asio::buffer("s", 1), ignored);
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(test::eventually([&] { return log().size() == i + 1; }));
    ASSERT_EQ(log().size(), i + 1);
    EXPECT_EQ(log()[i], "connection failed: request body arrived slower than 1000 bytes a second");

    tcp::socket prompt = connect();
    send(prompt,
         "POST " + targets[i] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'f'));
    EXPECT_EQ(receive(prompt).result(), Status::ok);
    buffer_.clear();
  }
}

}  // namespace
}  // namespace zorvane::http
