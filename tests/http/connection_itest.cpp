#include "async/runtime.hpp"
#include "http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <vector>

namespace zorvane::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A write to a peer that reads nothing, once the socket's buffer is full, waits for room without
// holding the loop: the loop's only thread still runs other work meanwhile.
TEST(WriteNow, WaitsForRoomWithoutHoldingTheLoop) {
  async::Runtime runtime(1, 1);
  asio::io_context client_io;
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Before the client, so that the client closes first: a loop held by the write would then end.
  tcp::socket server(runtime.executor());
  tcp::socket client(client_io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // The peer reads nothing: fill the buffer without touching the socket's modes.
  std::vector<char> chunk(std::size_t{1} << 16, 'x');
  while (::send(server.native_handle(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }

  std::promise<boost::system::error_code> written;
  asio::co_spawn(
      runtime.executor(),
      [&server, &written]() -> async::Task<void> {
        const std::array<asio::const_buffer, 1> piece{asio::buffer("more", 4)};
        written.set_value(co_await write_now(server, piece));
      },
      asio::detached);
  std::future<bool> other = asio::post(runtime.executor(), asio::use_future([] { return true; }));
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(other.get());

  // Once the peer reads, the write ends.
  std::future<boost::system::error_code> done = written.get_future();
  std::vector<char> sink(std::size_t{1} << 20);
  client.non_blocking(true);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    boost::system::error_code nothing_yet;
    client.read_some(asio::buffer(sink), nothing_yet);
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace zorvane::http
