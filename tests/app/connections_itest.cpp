// Peers that connect and then stay silent, or send a header a few bytes at a time, must not lock
// a client out of the app, even when there are more of them than the app has descriptors.

#include "app_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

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
beast::error_code probe_status(asio::io_context& io, std::uint16_t port, unsigned& status) {
  tcp::socket socket(io);
  socket.connect(app_endpoint(port));
  const timeval bound{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, "/api/status", 11);
  request.set(beast::http::field::host, "localhost:" + std::to_string(port));
  beast::error_code error;
  beast::http::write(socket, request, error);
  if (error) return error;
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> answer;
  beast::http::read(socket, buffer, answer, error);
  status = answer.result_int();
  return error;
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
    const beast::error_code error = probe_status(io, app.port(), status);
    EXPECT_FALSE(error) << "round " << round << ": " << error.message();
    EXPECT_EQ(status, 200u) << "round " << round;
  }
}

}  // namespace
}  // namespace zorvane::test
