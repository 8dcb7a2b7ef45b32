/*
 * Tests AsyncDaemonClient against a scripted StandInDaemon over a connected Unix socket.
 * run_against connects, handshakes with a Hello, runs the body, and returns its value or rethrows
 * its error through a future. The cases cover response identity checks, catalog validation, a peer
 * that sends nothing back, and a request whose time-out also closes the connection.
 */
#include "daemon_api/client/async_client.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/sockets.hpp"
#include "test_support/stand_in_daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zorvane::daemon_api::client {
namespace {

using protocol::Request;
using protocol::Response;

// Runs the coroutine on a fresh io_context against a fake daemon and returns its result or error.
template <class T>
T run_against(test::StandInDaemon::Script script, std::function<boost::asio::awaitable<T>(AsyncDaemonClient&)> body) {
  test::StandInDaemon peer(std::move(script));
  util::UniqueFd mine = peer.connect();
  boost::asio::io_context context;
  // The socket adopts the released descriptor, so ownership moves from the UniqueFd to the socket.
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
  return result.get();
}

TEST(AsyncDaemonClient, HandshakesAndChecksAnswers) {
  const auto daemon = [](std::uint32_t pid, std::string id) {
    return test::StandInDaemon::Script{.handler = [pid, id](const Request& request) -> std::optional<Response> {
      // The hello gets a welcome and every other request a status response. A non-empty id
      // replaces the request id, to provoke the identity mismatch.
      if (std::holds_alternative<protocol::Hello>(request.body)) return test::welcome_for(request);
      return Response{id.empty() ? request.request_id : id, protocol::StatusResponse{"d", "0.1.3", pid, 0, {}}};
    }};
  };
  const auto status = [](AsyncDaemonClient& client) -> boost::asio::awaitable<std::uint32_t> {
    EXPECT_EQ(client.welcome().daemon_id, "daemon-1");
    co_return (co_await client.request(protocol::method::Status{})).pid;
  };
  EXPECT_EQ(run_against<std::uint32_t>(daemon(42, ""), status), 42u);
  EXPECT_EQ(test::expect_error([&] { run_against<std::uint32_t>(daemon(42, "other"), status); }),
            "daemon response identity mismatch");
  // The daemon answers ListRuntimes with a status body, which the client rejects as an invalid
  // catalog response.
  EXPECT_EQ(test::expect_error([&] {
              run_against<std::uint32_t>(
                  daemon(42, ""), [](AsyncDaemonClient& client) -> boost::asio::awaitable<std::uint32_t> {
                    co_return (co_await client.request(protocol::method::ListRuntimes{})).runtimes.size();
                  });
            }),
            "daemon returned an invalid catalog response");
  // The handler returns no response for any request, and the client reports this as the connection
  // being closed.
  const test::StandInDaemon::Script closing{.handler = [](const Request&) { return std::optional<Response>(); }};
  EXPECT_EQ(test::expect_error([&] { run_against<std::uint32_t>(closing, status); }), "daemon closed the connection");
}

// Takes every request after the hello and never answers it.
class SilentDaemon : public test::StandInStream {
 public:
  Outcome answer(const std::shared_ptr<test::StandInConnection>&, const Request& request) override {
    // NotMine leaves the hello to the default handling. Answered claims every other request
    // without ever writing a reply.
    return std::holds_alternative<protocol::Hello>(request.body) ? Outcome::NotMine : Outcome::Answered;
  }
  void typed(std::string_view) override {}
  void ended(const std::shared_ptr<test::StandInConnection>&) override {}
};

// The bound on the answer is what is tested: the 200 ms pass.
TEST(AsyncDaemonClient, AnUnansweredRequestTimesOutAndClosesTheConnection) {
  const auto twice = [](AsyncDaemonClient& client) -> boost::asio::awaitable<std::string> {
    std::string failures;
    for (int i = 0; i < 2; ++i) {
      try {
        // The first exchange times out after 200 ms. Because the time-out closes the connection,
        // the second fails with the closed error instead of waiting.
        co_await client.exchange(protocol::method::Status{}, std::chrono::milliseconds(200));
      } catch (const util::Error& error) {
        failures += std::string(error.what()) + "\n";
      }
    }
    co_return failures;
  };
  EXPECT_EQ(run_against<std::string>({.stream = std::make_shared<SilentDaemon>()}, twice),
            "timed out waiting for the daemon to answer\ndaemon closed the connection\n");
}

}  // namespace
}  // namespace zorvane::daemon_api::client
