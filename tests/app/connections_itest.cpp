// Peers that connect and then stay silent, or send a header a few bytes at a time, must not lock
// a client out of the app, even when there are more of them than the app has descriptors.

#include "app_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr unsigned kDescriptorLimit = 256;
constexpr int kSlowPeers = 400;

tcp::endpoint app_endpoint(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// GET /api/status on a new connection; the status, or an error when no answer came within a bound
// far shorter than the server's idle deadline (a locked-out client waits for that deadline).
beast::error_code probe_status(std::uint16_t port, unsigned& status) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // One deadline for the connect, the request and the answer together.
  stream.expires_after(std::chrono::seconds(20));
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/api/status", 11);
  request.set(beast::http::field::host, "localhost:" + std::to_string(port));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> answer;
  beast::error_code result;
  stream.async_connect(app_endpoint(port), [&](beast::error_code connected) {
    if (connected) {
      result = connected;
      return;
    }
    beast::http::async_write(stream, request, [&](beast::error_code written, std::size_t) {
      if (written) {
        result = written;
        return;
      }
      beast::http::async_read(stream, buffer, answer, [&](beast::error_code read, std::size_t) { result = read; });
    });
  });
  io.run();
  status = answer.result_int();
  return result;
}

TEST(AppConnections, ManySlowPeersDoNotLockOutAClient) {
  AppProcess app({"--no-open"}, {}, kDescriptorLimit);
  ASSERT_TRUE(app.started()) << app.err();
  asio::io_context io;
  std::vector<tcp::socket> slow;
  // Bounded: more peers than the app has descriptors, all on loopback.
  for (int i = 0; i < kSlowPeers; ++i) {
    tcp::socket& peer = slow.emplace_back(io);
    peer.connect(app_endpoint(app.port()));
    if (i % 2 == 1) {
      beast::error_code ignored;
      asio::write(peer, asio::buffer(std::string_view("GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Slow: a")),
                  ignored);
    }
  }
  for (int round = 0; round < 3; ++round) {
    unsigned status = 0;
    const beast::error_code error = probe_status(app.port(), status);
    EXPECT_FALSE(error) << "round " << round << ": " << error.message() << "\n" << app.err();
    EXPECT_EQ(status, 200u) << "round " << round;
  }
}

// The first answer's status line and body on `peer`, read until the head (and a body it announces)
// is in; an error when none came within a bound.
std::string answer_text(tcp::socket& peer) {
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  beast::error_code error;
  beast::http::read(peer, buffer, parser, error);
  if (error) return "no answer: " + error.message();
  return std::to_string(parser.get().result_int()) + " " + parser.get().body();
}

// Busy peers past the WebSocket and body caps: idle event streams and PUT bodies that never come,
// more than the app has connections. The ones past a cap are refused at once, and a client that
// sends a plain request still gets its answer.
TEST(AppConnections, HeldWebSocketsAndBodiesDoNotLockOutAClient) {
  AppProcess app({"--no-open"}, {}, kDescriptorLimit);
  ASSERT_TRUE(app.started()) << app.err();
  asio::io_context io;
  struct Kind {
    std::string request;
    std::string admitted;  // the answer's start while there is room
    std::string refused;
  };
  const std::string host = "Host: localhost:" + std::to_string(app.port()) + "\r\n";
  const Kind kinds[] = {
      {"GET /api/events/stream HTTP/1.1\r\n" + host +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "101 ", "503 Too many WebSockets open"},
      {"PUT /api/fs/file?path=held.txt HTTP/1.1\r\n" + host +
           "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n",
       "100 ", "503 Too many request bodies in progress"},
  };
  std::vector<tcp::socket> held;
  for (const Kind& kind : kinds) {
    int admitted = 0;
    int refused = 0;
    // Bounded: as many as the app has connections, of each kind.
    for (int i = 0; i < 128; ++i) {
      tcp::socket& peer = held.emplace_back(io);
      peer.connect(app_endpoint(app.port()));
      asio::write(peer, asio::buffer(kind.request));
      const std::string answer = answer_text(peer);
      if (answer.starts_with(kind.admitted)) {
        ++admitted;
      } else {
        EXPECT_EQ(answer, kind.refused);
        ++refused;
        // Closed at once, so the app's lingering read of it ends at once too.
        held.pop_back();
      }
    }
    EXPECT_GT(admitted, 0);
    EXPECT_GT(refused, 0);
  }
  for (int round = 0; round < 3; ++round) {
    unsigned status = 0;
    const beast::error_code error = probe_status(app.port(), status);
    EXPECT_FALSE(error) << "round " << round << ": " << error.message() << "\n" << app.err();
    EXPECT_EQ(status, 200u) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvane::test
