#include "daemon_api/client/answers.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "json/codec.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/sockets.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane::daemon_api::client {
namespace {

using protocol::Request;
using protocol::Response;
using protocol::ResponseBody;

using zorvane::test::expect_error;

// A client handshaken with a fake daemon that answers every later request with `answer`.
struct Connected {
  // The peer is emplaced before the client connects to it, and `scoped` is passed straight to
  // connect_stream. The scoped case in the attach test relies on this flag.
  explicit Connected(std::function<std::optional<Response>(const Request&)> answer, bool scoped = false) {
    peer.emplace(test::StandInDaemon::Script{.handler = [answer](const Request& request) -> std::optional<Response> {
      // Every hello gets the welcome, so the handshake succeeds whatever `answer` would return.
      if (std::holds_alternative<protocol::Hello>(request.body)) {
        return test::welcome_for(request);
      }
      return answer(request);
    }});
    client.emplace(
        DaemonClient::connect_stream(peer->connect(), protocol::Hello::current("zorvane-cli", "0.1.3"), scoped));
  }
  // The optionals let a test reset the client on its own. The members are destroyed in reverse
  // order, so the client goes before the peer.
  std::optional<test::StandInDaemon> peer;
  std::optional<DaemonClient> client;
};

// The answer echoes the request's own id, so the client's identity check passes. For example, a
// request with id X gets back Response{X, body}, and every request gets the same body.
std::function<std::optional<Response>(const Request&)> answer_with(ResponseBody body) {
  return [body](const Request& request) { return Response{request.request_id, body}; };
}

TEST(DaemonClientHandshake, KeepsTheWelcomeOrFailsWithTheAnswer) {
  Connected connected(answer_with(protocol::answer::Heartbeat{}));
  // "daemon-1" is the daemon id that welcome_for puts in the welcome.
  EXPECT_EQ(connected.client->welcome().daemon_id, "daemon-1");
  EXPECT_FALSE(connected.client->scoped());
  connected.client.reset();
  const std::vector<Request>& requests = connected.peer->requests();
  // After the handshake alone, the peer has recorded only the hello.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(util::is_lower_hyphenated_v4(requests[0].request_id));
  // The exact wire form of Hello::current, with protocol_version and minimum_protocol_version both
  // 7.
  EXPECT_EQ(json::to_compact(requests[0].body),
            R"({"method":"hello","params":{"protocol_version":7,"minimum_protocol_version":7,)"
            R"("client_name":"zorvane-cli","client_version":"0.1.3"}})");

  struct Case {
    ResponseBody answer;
    std::string error;
  };
  // An error answer to the hello surfaces its message. Any other answer kind that is not a
  // welcome, such as a stop answer, gives the generic handshake message.
  const std::vector<Case> cases = {
      {protocol::ErrorResponse{"incompatible_protocol", "client and daemon protocol versions do not overlap"},
       "client and daemon protocol versions do not overlap"},
      {protocol::StopResponse{true}, "daemon returned an invalid handshake response"},
  };
  for (const Case& c : cases) {
    // This handler answers the hello itself, without the welcome that Connected would supply.
    test::StandInDaemon peer(test::StandInDaemon::Script{.handler = answer_with(c.answer)});
    util::UniqueFd mine = peer.connect();
    EXPECT_EQ(expect_error([&] {
                DaemonClient::connect_stream(std::move(mine), protocol::Hello::current("zorvane-cli", "0.1.3"), false);
              }),
              c.error);
  }
}

TEST(DaemonClientExchange, RejectsForeignAnswersAndClosedConnections) {
  {
    // The answer's id differs from the request's, so the client refuses it even though the kind
    // matches.
    Connected connected([](const Request&) {
      return Response{"another-id", protocol::StatusResponse{"daemon-1", "0.1.3", 1, 0, {}}};
    });
    EXPECT_EQ(expect_error([&] { connected.client->request(protocol::method::Status{}); }),
              "daemon response identity mismatch");
  }
  {
    // The handler sends no answer, and the client reports the connection as closed.
    Connected connected([](const Request&) { return std::nullopt; });
    EXPECT_EQ(expect_error([&] { connected.client->request(protocol::method::Status{}); }),
              "daemon closed the connection");
  }
  {
    // Any kind comes back from exchange, an error answer included.
    Connected connected(answer_with(protocol::ErrorResponse{"x", "y"}));
    // exchange returns the raw body without checking its kind, unlike request.
    ResponseBody body = connected.client->exchange(protocol::method::Heartbeat{});
    EXPECT_TRUE(std::holds_alternative<protocol::ErrorResponse>(body));
  }
}

// Each case runs three times: with the right answer kind, with an error answer, and with a wrong
// kind.
TEST(DaemonClientOperations, CheckTheAnswerKind) {
  const protocol::RuntimeDescriptor runtime{"rt-1"};
  // `call` makes one typed request and checks a field of its result. `good` is an answer of the
  // right kind, `invalid_text` is the error for a wrong kind, and `method` is the method name
  // expected on the wire.
  struct Case {
    std::string name;
    std::function<void(DaemonClient&)> call;
    ResponseBody good;
    std::string invalid_text;
    std::string method;
  };
  // Some kinds do not map to a name of their own on the wire: AddRunRoot goes out as
  // "add_run_root", and both stop targets go out as "stop".
  const std::vector<Case> cases = {
      {"status", [](DaemonClient& c) { EXPECT_EQ(c.request(protocol::method::Status{}).pid, 42u); },
       protocol::StatusResponse{"d", "0.1.3", 42, 0, {}}, "daemon returned an invalid status response", "status"},
      {"list_runtimes",
       [&](DaemonClient& c) { EXPECT_EQ(c.request(protocol::method::ListRuntimes{}).runtimes, std::vector{runtime}); },
       protocol::ListRuntimesResponse{{runtime}}, "daemon returned an invalid catalog response", "list_runtimes"},
      {"list_runs", [](DaemonClient& c) { EXPECT_EQ(c.request(protocol::method::ListRuns{}).revision, 3u); },
       protocol::ListRunsResponse{3}, "daemon returned an invalid run catalog response", "list_runs"},
      {"mutate_run_root", [](DaemonClient& c) { c.request(protocol::AddRunRoot{protocol::RunRootRequest{"/r"}}); },
       protocol::CatalogSnapshotJson{}, "daemon returned an invalid run root response", "add_run_root"},
      {"create_terminal",
       [&](DaemonClient& c) { EXPECT_EQ(c.request(protocol::CreateTerminalRequest{"/w"}).runtime, runtime); },
       protocol::CreateTerminalResponse{runtime}, "daemon returned an invalid terminal response", "create_terminal"},
      {"launch_agent", [&](DaemonClient& c) { EXPECT_EQ(c.request(protocol::LaunchAgentRequest{}).runtime, runtime); },
       protocol::LaunchAgentResponse{{runtime}}, "daemon returned an invalid agent response", "launch_agent"},
      {"stop_runtime",
       [](DaemonClient& c) { EXPECT_FALSE(c.request(protocol::StopRequest{protocol::StopRuntime{"rt-1"}}).stopped); },
       protocol::StopResponse{false}, "daemon returned an invalid stop response", "stop"},
      {"stop_daemon",
       [](DaemonClient& c) { EXPECT_TRUE(c.request(protocol::StopRequest{protocol::StopDaemon{}}).stopped); },
       protocol::StopResponse{true}, "daemon returned an invalid stop response", "stop"},
      {"register_run",
       [](DaemonClient& c) {
         // No field is checked here; the call must only succeed and send the expected method.
         c.request(protocol::RegisterRunRequest{"run-1", "/r/run.json"});
       },
       protocol::RunResponse{}, "daemon returned an invalid run registration response", "register_run"},
      {"unregister_run",
       [](DaemonClient& c) {
         c.request(protocol::UnregisterRunRequest{"run-1", "/r/run.json"});
       },
       protocol::UnregisterRunResponse{true}, "daemon returned an invalid run removal response", "unregister_run"},
      // Any kind through the generic call, which knows the kind's answer.
      {"request",
       [](DaemonClient& c) {
         // The generic request returns the typed answer for the kind, here the list of run roots.
         EXPECT_EQ(c.request(protocol::method::ListRunRoots{}).roots,
                   (std::vector<vocabulary::RunRoot>{{"local", "/r"}}));
       },
       protocol::ListRunRootsResponse{{{"local", "/r"}}}, "daemon returned an invalid run roots response",
       "list_run_roots"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the case name.
    SCOPED_TRACE(c.name);
    {
      Connected connected(answer_with(c.good));
      c.call(*connected.client);
      connected.client.reset();
      // The two requests are the hello and the one call.
      ASSERT_EQ(connected.peer->requests().size(), 2u);
      EXPECT_EQ(connected.peer->requests()[1].method(), c.method);
    }
    {
      // The error answer's message alone, without its code.
      Connected connected(answer_with(protocol::ErrorResponse{"some_code", "it went wrong"}));
      EXPECT_EQ(expect_error([&] { c.call(*connected.client); }), "it went wrong");
    }
    {
      // The launch_agent answer carries the create_terminal record under another kind.
      const bool terminal = c.name == "create_terminal";
      // A heartbeat answer is the wrong kind for every case here except create_terminal, which
      // gets an answer kind of its own instead.
      Connected connected(answer_with(terminal ? ResponseBody(protocol::LaunchAgentResponse{{runtime}})
                                               : ResponseBody(protocol::answer::Heartbeat{})));
      EXPECT_EQ(expect_error([&] { c.call(*connected.client); }), c.invalid_text);
    }
  }
}

TEST(DaemonClientOperations, StopNamesItsTarget) {
  Connected connected(answer_with(protocol::StopResponse{true}));
  connected.client->request(protocol::StopRequest{protocol::StopRuntime{"rt-7"}});
  connected.client->request(protocol::StopRequest{protocol::StopDaemon{}});
  connected.client.reset();
  const auto& requests = connected.peer->requests();
  // The three requests are the hello and the two stops.
  ASSERT_EQ(requests.size(), 3u);
  // A runtime target carries its kind and runtime_id, while a daemon target carries only its kind.
  EXPECT_EQ(json::to_compact(requests[1].body),
            R"({"method":"stop","params":{"target":{"kind":"runtime","runtime_id":"rt-7"}}})");
  EXPECT_EQ(json::to_compact(requests[2].body), R"({"method":"stop","params":{"target":{"kind":"daemon"}}})");
}

TEST(DaemonClientAttach, TakesOverTheConnection) {
  const protocol::RuntimeDescriptor runtime{"rt-1"};
  {
    // The answer's read_only is not used; the request's is.
    Connected connected(answer_with(protocol::AttachTerminalResponse{runtime, false, true}));
    // attach_terminal is called on an rvalue client, so it consumes the client and returns the
    // TerminalConnection.
    TerminalConnection attached =
        std::move(*connected.client).attach_terminal(protocol::AttachTerminalRequest{"rt-1", true});
    EXPECT_EQ(attached.runtime, runtime);
    EXPECT_TRUE(attached.read_only);
    // replay_reset comes from the answer's third field, which is true here.
    EXPECT_TRUE(attached.replay_reset);
    // into_inner hands over the underlying stream, still open.
    util::UniqueFd stream = std::move(attached).into_inner();
    EXPECT_TRUE(stream.valid());
  }
  {
    // A scoped client refuses to attach before sending anything.
    Connected connected(answer_with(protocol::AttachTerminalResponse{runtime}), /*scoped=*/true);
    EXPECT_EQ(
        expect_error([&] { std::move(*connected.client).attach_terminal(protocol::AttachTerminalRequest{"rt-1"}); }),
        "terminal attachment is not available through the agent control capability");
    // Nothing but the hello was sent, and the connection is closed.
    EXPECT_EQ(connected.peer->requests().size(), 1u);
  }
  {
    Connected connected(answer_with(protocol::ErrorResponse{"terminal_not_found", "no such terminal"}));
    EXPECT_EQ(
        expect_error([&] { std::move(*connected.client).attach_terminal(protocol::AttachTerminalRequest{"rt-1"}); }),
        "no such terminal");
    // The attach request was sent, and the daemon's error message is what comes back.
    EXPECT_EQ(connected.peer->requests().size(), 2u);
  }
}

TEST(DaemonClientExchange, AnswerDeadlineEndsTheWait) {
  // A peer that reads the hello and answers only after the client's deadline.
  test::StandInDaemon peer(test::StandInDaemon::Script{.handler = [](const Request&) -> std::optional<Response> {
    // The handler holds the hello for 1500 ms and then sends nothing, well past the 100 ms
    // deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::nullopt;
  }});
  util::UniqueFd mine = peer.connect();
  const auto started = Clock::now();
  EXPECT_EQ(expect_error([&, &mine = mine] {
              // The optional fourth argument is the deadline for the answer, here 100 ms from now.
              DaemonClient::connect_stream(std::move(mine), protocol::Hello::current("zorvane-cli", "0.1.3"), false,
                                           Clock::now() + std::chrono::milliseconds(100));
            }),
            "timed out waiting for the daemon to answer");
  // Well before the answer, with room for a machine busy with other tests.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace zorvane::daemon_api::client
