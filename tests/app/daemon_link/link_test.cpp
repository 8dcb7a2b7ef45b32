// The daemon link against a stand-in daemon in-process: each request's wrong answers, a silent
// daemon and the heartbeat ids.

#include "app/daemon_link/browser_controls.hpp"
#include "app/daemon_link/link.hpp"
#include "app/daemon_link/terminal_bridge.hpp"
#include "async/attempt.hpp"
#include "async/runtime.hpp"
#include "error/error.hpp"
#include "test_support/eventually.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace zorvane::app::daemon_link {
namespace {

namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;

// Each test builds its own links against the socket in paths_, on a runtime owned by the fixture;
// dir_ comes before paths_ because members are built in declaration order and paths_ is made from
// dir_'s path.
class DaemonLinkTest : public testing::Test {
 protected:
  // A fresh DaemonLink on each call, sharing paths_ and the runtime's blocking executor. The limit
  // bounds how long a request waits for an answer: the silent-daemon test passes 200 ms and gets
  // the timeout text, and every other test uses the client's kAnswerLimit.
  DaemonLink link(std::chrono::steady_clock::duration limit = daemon_api::client::kAnswerLimit) {
    return DaemonLink{paths_, runtime_.blocking(), limit};
  }
  // The failure text of a request, or "" when it succeeded.
  std::string failure_of(std::function<async::Task<void>()> request) {
    // Runs the request to completion and turns an error::Error it raises into its failure text, so
    // that tests compare strings. An empty string means success, which is why no test expects an
    // empty failure.
    return runtime_.block_on([&](asio::any_io_executor) -> async::Task<std::string> {
      async::Attempt<void> done = co_await async::attempt<error::Error>(request());
      co_return done ? std::string() : done.failure();
    });
  }

  test::TempDir dir_;
  daemon_api::paths::DaemonPaths paths_ =
      daemon_api::paths::DaemonPaths::from_roots(dir_.path() / "run", dir_.path() / "state");
  async::Runtime runtime_{2, 2};
};

// Every request here gets an answer of a kind it does not expect, except create_terminal, whose
// ErrorResponse checks that the daemon's message passes through.
TEST_F(DaemonLinkTest, EachRequestNamesAWrongAnswerItsOwnWayAndPassesAnErrorsMessage) {
  paths_.prepare();
  // A heartbeat answer fits none of the requests below, so each one takes its wrong-answer path.
  const protocol::ResponseBody wrong = protocol::answer::Heartbeat{};
  test::StandInDaemon daemon({{"list_runtimes", wrong},
                              {"list_runs", wrong},
                              {"stop", wrong},
                              {"create_terminal", protocol::ErrorResponse{"spawn_failed", "no shell"}}});
  daemon.listen(paths_.socket());
  // Awaits the task and drops its result, so that requests returning different types all fit the
  // Task<void> that failure_of takes.
  auto ignore = [](auto task) -> async::Task<void> { co_await std::move(task); };
  const protocol::StopRequest stop_run{protocol::StopRun{"r1"}};
  const protocol::StopRequest stop_terminal{protocol::StopRuntime{"t1"}};
  EXPECT_EQ(failure_of([&] { return ignore(request(link(), protocol::method::ListRuntimes{})); }),
            "daemon returned an invalid catalog response");
  EXPECT_EQ(failure_of([&] { return ignore(request(link(), protocol::method::ListRuns{})); }),
            "daemon returned an invalid run catalog response");
  // For stop, the caller supplies the wrong-answer wording, and the failure is exactly that text.
  // A run stop and a terminal stop differ only in the body and the text passed.
  EXPECT_EQ(failure_of([&] {
              return ignore(request(link(), stop_run, Start::Never, "daemon returned an invalid run stop response"));
            }),
            "daemon returned an invalid run stop response");
  EXPECT_EQ(failure_of([&] { return ignore(request(link(), stop_terminal, Start::Never, "invalid daemon response")); }),
            "invalid daemon response");
  // The failure carries the ErrorResponse's message, "no shell", and not its code "spawn_failed".
  EXPECT_EQ(failure_of([&] { return ignore(request(link(), protocol::CreateTerminalRequest{.cwd = "/"})); }),
            "no shell");
}

TEST_F(DaemonLinkTest, ASilentDaemonFailsAfterTheAnswerLimit) {
  paths_.prepare();
  // Hello is answered at once, so the connection is made; only the request after it is slow.
  test::StandInDaemon daemon(
      test::StandInDaemon::Script{.handler = [](const protocol::Request& request) -> std::optional<protocol::Response> {
        if (request.method() == "hello") return test::welcome_for(request);
        // Longer than the limit below; the connection is given up meanwhile.
        std::this_thread::sleep_for(2s);
        return protocol::Response{request.request_id, protocol::ListRuntimesResponse{}};
      }});
  daemon.listen(paths_.socket());
  auto ignore = [](auto task) -> async::Task<void> { co_await std::move(task); };
  // The link waits 200 ms against a 2 s handler, so the timeout fires long before any answer.
  EXPECT_EQ(failure_of([&] { return ignore(request(link(200ms), protocol::method::ListRuntimes{})); }),
            "timed out waiting for the daemon to answer");
}

TEST_F(DaemonLinkTest, AnAgentControlConnectionRefusesToAttachAndSendsNothing) {
  test::StandInDaemon daemon;
  util::UniqueFd end = daemon.connect();
  const std::string failure = runtime_.block_on([&](asio::any_io_executor) -> async::Task<std::string> {
    AsyncDaemonClient::Socket socket(co_await asio::this_coro::executor);
    socket.assign(asio::local::stream_protocol(), end.release());
    protocol::Hello hello;
    // The client is built over one end of the pair that daemon.connect() returns, with true as its
    // last argument. attach_terminal on such a client must fail with the agent-control text.
    AsyncDaemonClient client = co_await AsyncDaemonClient::connect_stream(std::move(socket), std::move(hello), true);
    protocol::AttachTerminalRequest request;
    request.runtime_id = "rt-1";
    async::Task<daemon_api::client::AsyncTerminalConnection> attaching = std::move(client).attach_terminal(request);
    async::Attempt<daemon_api::client::AsyncTerminalConnection> attached =
        co_await async::attempt<error::Error>(std::move(attaching));
    co_return attached ? std::string() : attached.failure();
  });
  EXPECT_EQ(failure, "terminal attachment is not available through the agent control capability");
  // The refusal comes from the client: nothing past the hello reaches the daemon.
  EXPECT_TRUE(daemon.requests_after_hello().empty());
}

// 18446744073709551615 is the largest uint64_t and reads back; one more overflows to nullopt.
// Empty digits, a lone "+", a letter, a minus sign and a missing "browser-" prefix are all
// refused.
TEST(BrowserHeartbeatNonce, ReadsAnOptionalPlusAndDigitsWithinSixtyFourBits) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"browser-heartbeat:42", 42},
      {"browser-heartbeat:+7", 7},
      {"browser-heartbeat:18446744073709551615", 18446744073709551615u},
      {"browser-heartbeat:18446744073709551616", std::nullopt},
      {"browser-heartbeat:", std::nullopt},
      {"browser-heartbeat:+", std::nullopt},
      {"browser-heartbeat:x", std::nullopt},
      {"browser-heartbeat:-1", std::nullopt},
      {"heartbeat:7", std::nullopt},
  };
  // Streaming the id names the failing case in the test output.
  for (const auto& [id, nonce] : cases) EXPECT_EQ(browser_controls::browser_heartbeat_nonce(id), nonce) << id;
}

}  // namespace
}  // namespace zorvane::app::daemon_link
