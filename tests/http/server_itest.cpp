#include "async/runtime.hpp"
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

#include <functional>
#include <mutex>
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
    co_return accept_websocket(exchange, echo_messages);
  });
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

}  // namespace
}  // namespace zorvane::http
