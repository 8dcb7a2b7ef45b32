#include "daemon/client/async_client.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/sockets.hpp"
#include "test_support/stand_in_daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvane::daemon::client {
namespace {

using protocol::Request;
using protocol::Response;

// Runs the coroutine on a fresh io_context against a fake daemon and returns its result or error.
template <class T>
T run_against(test::StandInDaemon::Handler handler, std::function<boost::asio::awaitable<T>(AsyncDaemonClient&)> body) {
  test::StandInDaemon peer(test::StandInDaemon::Script{.handler = std::move(handler)});
  util::UniqueFd mine = peer.connect();
  boost::asio::io_context context;
  // The socket takes over the descriptor released from mine, so only the socket closes it.
  AsyncDaemonClient::Socket socket(context, boost::asio::local::stream_protocol(), mine.release());
  auto result = boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<T> {
        AsyncDaemonClient client = co_await AsyncDaemonClient::connect_stream(
            std::move(socket), protocol::Hello::current("zorvane-cli", "0.1.3"), false);
        co_return co_await body(client);
      },
      boost::asio::use_future);
  context.run();
  // get rethrows any exception the coroutine ended with, which is how expect_error sees the
  // client's error text.
  return result.get();
}

TEST(AsyncDaemonClient, HandshakesAndChecksAnswers) {
  const auto daemon = [](std::uint32_t pid, std::string id) {
    return [pid, id](const Request& request) -> std::optional<Response> {
      if (std::holds_alternative<protocol::Hello>(request.body)) return test::welcome_for(request);
      // An empty id echoes the request's id; any other id makes the answer belong to no request.
      return Response{id.empty() ? request.request_id : id, protocol::StatusResponse{"d", "0.1.3", pid, 0, {}}};
    };
  };
  const auto status = [](AsyncDaemonClient& client) -> boost::asio::awaitable<std::uint32_t> {
    EXPECT_EQ(client.welcome().daemon_id, "daemon-1");
    co_return (co_await client.status()).pid;
  };
  EXPECT_EQ(run_against<std::uint32_t>(daemon(42, ""), status), 42u);
  EXPECT_EQ(test::expect_error([&] { run_against<std::uint32_t>(daemon(42, "other"), status); }),
            "daemon response identity mismatch");
  // list_runtimes receives a status answer here, so the client rejects it as the wrong kind of
  // answer.
  EXPECT_EQ(test::expect_error([&] {
              run_against<std::uint32_t>(daemon(42, ""),
                                         [](AsyncDaemonClient& client) -> boost::asio::awaitable<std::uint32_t> {
                                           co_return (co_await client.list_runtimes()).size();
                                         });
            }),
            "daemon returned an invalid catalog response");
  // The handler answers nothing, not even the hello, so the connect step already fails.
  EXPECT_EQ(test::expect_error(
                [&] { run_against<std::uint32_t>([](const Request&) { return std::optional<Response>(); }, status); }),
            "daemon closed the connection");
}

}  // namespace
}  // namespace zorvane::daemon::client
