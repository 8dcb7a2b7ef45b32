// The pool of kept connections to child servers, over real loopback connections: kept by the port
// they were opened to and lent to no other, never handed out once the server closed them or sent
// something unasked, bounded per port, and closed when their port is forgotten.

#include "app/forwarding/upstream_pool.hpp"
#include "test_support/eventually.hpp"
#include "util/fd.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace zorvane::app::forwarding {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listener on 127.0.0.1 and the server ends of the connections made to it.
struct Server {
  explicit Server(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // A new connection to the server: the client end; the server end is kept in `accepted`.
  tcp::socket connect(asio::io_context& io) {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    accepted.push_back(acceptor.accept());
    return client;
  }
  tcp::acceptor acceptor;
  std::vector<tcp::socket> accepted;
};

// Whether the server end reads the end of the stream, or a reset (its client was closed).
bool closed_by_client(tcp::socket& server_end) {
  std::array<char, 1> byte{};
  boost::system::error_code ec;
  asio::read(server_end, asio::buffer(byte), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Whether the descriptor has something to read (bytes, or the end of the stream). Does not wait.
bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

TEST(UpstreamPool, AConnectionIsLentOnlyForItsOwnPortAndOnlyOnce) {
  asio::io_context io;
  Server one(io);
  Server two(io);
  UpstreamPool pool;
  tcp::socket kept = one.connect(io);
  const auto local = kept.local_endpoint();
  pool.give_back(one.port(), std::move(kept));
  EXPECT_FALSE(pool.take(two.port()).has_value());
  std::optional<tcp::socket> taken = pool.take(one.port());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->local_endpoint(), local);
  EXPECT_FALSE(pool.take(one.port()).has_value());
}

TEST(UpstreamPool, AConnectionTheServerClosedOrSpokeOnIsClosedNotLent) {
  asio::io_context io;
  Server server(io);
  UpstreamPool pool;
  const struct {
    const char* what;
    void (*server_does)(tcp::socket&);
  } cases[] = {
      {"closed", [](tcp::socket& s) { s.close(); }},
      {"half-closed", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }},
      {"sent bytes unasked", [](tcp::socket& s) { asio::write(s, asio::buffer("HTTP/1.1 408 x\r\n", 16)); }},
  };
  for (const auto& c : cases) {
    tcp::socket client = server.connect(io);
    // A second descriptor of the kept end, to see what reached it.
    const util::UniqueFd watch(::dup(client.native_handle()));
    pool.give_back(server.port(), std::move(client));
    tcp::socket& server_end = server.accepted.back();
    c.server_does(server_end);
    ASSERT_TRUE(test::eventually([&] { return readable(watch.get()); }, std::chrono::seconds(10))) << c.what;
    EXPECT_FALSE(pool.take(server.port()).has_value()) << c.what;
    EXPECT_EQ(pool.idle(server.port()), 0u) << c.what;
  }
}

TEST(UpstreamPool, APortKeepsABoundedNumberAndForgettingItClosesThem) {
  asio::io_context io;
  Server server(io);
  Server other(io);
  UpstreamPool pool;
  for (std::size_t i = 0; i < UpstreamPool::kPerPort + 3; ++i) pool.give_back(server.port(), server.connect(io));
  pool.give_back(other.port(), other.connect(io));
  EXPECT_EQ(pool.idle(server.port()), UpstreamPool::kPerPort);
  // The ones beyond the bound were closed at once.
  for (std::size_t i = UpstreamPool::kPerPort; i < server.accepted.size(); ++i) {
    EXPECT_TRUE(closed_by_client(server.accepted[i])) << i;
  }
  pool.forget(server.port());
  EXPECT_EQ(pool.idle(server.port()), 0u);
  for (std::size_t i = 0; i < UpstreamPool::kPerPort; ++i) EXPECT_TRUE(closed_by_client(server.accepted[i])) << i;
  // Another port's are not touched.
  EXPECT_EQ(pool.idle(other.port()), 1u);
  EXPECT_TRUE(pool.take(other.port()).has_value());
}

}  // namespace
}  // namespace zorvane::app::forwarding
