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
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_FALSE(error) << "round " << round << ": " << error.message();
    EXPECT_EQ(status, 200u) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvane::test
