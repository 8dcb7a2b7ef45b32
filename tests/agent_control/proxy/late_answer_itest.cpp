// A request still waiting for the daemon when the proxy shuts down: what the daemon confirms after
// the sweep is undone at once, so nothing the agent made outlives its proxy. A stand-in daemon
// holds its answer until the shutdown is over.

#include "agent_control/proxy/proxy.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "daemon_api/protocol/run_requests.hpp"
#include "daemon_api/protocol/status.hpp"
#include "daemon_fixture.hpp"
#include "run/store.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zorvane::agent_control::proxy {
namespace {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;
using namespace std::chrono_literals;

// A daemon that holds its answer to `held` until released, and keeps every request it reads.
class HoldingDaemon {
 public:
  HoldingDaemon(const daemon_api::paths::DaemonPaths& paths, std::string held, protocol::ResponseBody answer)
      : released_(release_.get_future().share()),
        daemon_(test::StandInDaemon::Script{.handler = [this, held, answer](const protocol::Request& request) {
          return respond(request, held, answer);
        }}) {
    paths.prepare();
    daemon_.listen(paths.socket());
  }
  ~HoldingDaemon() {
    release();
    daemon_.stop_listening();
  }

  bool asked(const std::string& method) const { return !requests(method).empty(); }
  void release() {
    std::call_once(released_once_, [this] { release_.set_value(); });
  }
  std::vector<protocol::Request> requests(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::vector<protocol::Request> found;
    for (const auto& request : requests_) {
      if (request.method() == method) found.push_back(request);
    }
    return found;
  }

 private:
  std::optional<protocol::Response> respond(const protocol::Request& request, const std::string& held,
                                            const protocol::ResponseBody& answer) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (request.method() == "hello") return test::welcome_for(request);
    if (request.method() == held) {
      released_.wait();
      return protocol::Response{request.request_id, answer};
    }
    if (request.method() == "stop") return protocol::Response{request.request_id, protocol::StopResponse{true}};
    // Asked before a nested run's registration: no run holds its id.
    if (request.method() == "list_runs") return protocol::Response{request.request_id, protocol::ListRunsResponse{}};
    if (request.method() == "unregister_run") {
      return protocol::Response{request.request_id, protocol::UnregisterRunResponse{true}};
    }
    return protocol::Response::error(request.request_id, "unsupported_request", std::string(request.method()));
  }

  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag released_once_;
  mutable std::mutex mutex_;
  std::vector<protocol::Request> requests_;
  test::StandInDaemon daemon_;
};

class LateAnswerTest : public ::testing::Test {
 protected:
  LateAnswerTest() {
    // The nested agent's sandbox gets its network from the zorvane executable.
    env.set("ZORVANE_HOME", (temp / "home").string())
        .set("HOME", (temp / "home").string())
        .set("ZORVANE_BIN", test::zorvane_bin());
    fs::create_directories(agent / "workspace");
  }

  AgentControlConfig config() const {
    AgentControlConfig config = AgentControlConfig::for_agent_dir(paths, agent, agent / "workspace");
    config.cli_executable = test::zorvane_bin();
    config.provider_binaries = {{"claude", test::source_dir() / "tests/provider/stand_ins/claude"}};
    return config;
  }

  // A client of the proxy whose hello, carrying the proxy's token, the daemon welcomed.
  test::RawConnection welcomed_client(const AgentControlProxy& proxy, std::chrono::milliseconds timeout = 10s) const {
    test::RawConnection client(proxy.socket_file(), timeout);
    protocol::Hello hello = protocol::Hello::current("late-test", "9.9");
    std::string token = test::read_file(agent / "runtime/agent_control_token");
    token.pop_back();
    hello.auth_token = token;
    client.send(protocol::Request{"hello-1", hello});
    const std::optional<protocol::Response> welcome = client.receive();
    EXPECT_TRUE(welcome && welcome->kind() == "welcome") << (welcome ? welcome->kind() : "closed");
    return client;
  }

  // Sends `request` on a welcomed client and shuts the proxy down while the daemon holds the
  // forwarded request (`forwarded`), then lets the daemon answer.
  void shut_down_while_the_daemon_holds(HoldingDaemon& daemon, AgentControlProxy& proxy, protocol::RequestBody request,
                                        const std::string& forwarded) {
    test::RawConnection client = welcomed_client(proxy);
    client.send(protocol::Request{"late", std::move(request)});
    ASSERT_TRUE(test::eventually([&] { return daemon.asked(forwarded); }, 60s)) << "never forwarded";
    proxy.shutdown();
    daemon.release();
  }

  test::TempDir temp;
  test::ScopedEnv env;
  fs::path agent = temp / "agent";
  daemon_api::paths::DaemonPaths paths = daemon_api::paths::DaemonPaths::from_roots(temp / "run", temp / "state");
};

TEST_F(LateAnswerTest, ARunRegisteredAfterTheShutdownIsUnregisteredAtOnce) {
  run::ZorvaneRun record;
  record.id = "late-run";
  fs::create_directories(agent / "workspace/r");
  run::write(agent / "workspace/r/run.json", record);
  HoldingDaemon daemon(paths, "register_run", protocol::RunResponse{});
  AgentControlProxy proxy = start_agent_control_proxy(config());
  shut_down_while_the_daemon_holds(daemon, proxy, protocol::RegisterAgentRunRequest{"/workspace/r/run.json"},
                                   "register_run");
  ASSERT_TRUE(test::eventually([&] { return daemon.asked("unregister_run"); }, 60s)) << "the run outlives its proxy";
  const std::vector<protocol::Request> removals = daemon.requests("unregister_run");
  EXPECT_EQ(std::get<protocol::UnregisterRunRequest>(removals.front().body).run_id, "late-run");
}

TEST_F(LateAnswerTest, AChildLaunchedAfterTheShutdownIsStoppedAtOnceAndItsProxyRemoved) {
  protocol::LaunchAgentResponse launched;
  HoldingDaemon daemon(paths, "launch_agent", launched);
  AgentControlProxy proxy = start_agent_control_proxy(config());
  protocol::LaunchAgentRuntimeRequest request;
  request.title = "late";
  request.provider = "claude";
  request.name = "n1";
  request.model = "m";
  request.agent_dir = "/agents/n1";
  shut_down_while_the_daemon_holds(daemon, proxy, request, "launch_agent");
  const fs::path child_runtime = agent / "children/n1/runtime";
  ASSERT_TRUE(test::eventually([&] { return daemon.asked("stop"); }, 60s)) << "the child outlives its proxy";
  const std::vector<protocol::Request> launches = daemon.requests("launch_agent");
  const std::vector<protocol::Request> stops = daemon.requests("stop");
  const auto& launch = std::get<protocol::LaunchAgentRequest>(launches.front().body);
  const auto& stop = std::get<protocol::StopRequest>(stops.front().body);
  EXPECT_EQ(std::get<protocol::StopRuntime>(stop.target).runtime_id, launch.spec.at("session_id").get<std::string>());
  // The stop's answer goes out before the files are removed: wait for both.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(child_runtime / "agent_control_token"); }, 60s));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(child_runtime / "agent_control.sock"); }, 60s));
}

// A daemon that takes a forwarded request and never answers holds the client's thread only until
// the answer time: the session then ends and the client sees its connection close.
TEST_F(LateAnswerTest, ADaemonThatNeverAnswersEndsTheSessionAtTheAnswerTime) {
  HoldingDaemon daemon(paths, "status", protocol::StatusResponse{});
  AgentControlConfig bounded = config();
  bounded.answer_time = 500ms;
  AgentControlProxy proxy = start_agent_control_proxy(bounded);
  test::RawConnection client = welcomed_client(proxy, 60s);
  client.send(protocol::Request{"held", protocol::method::Status{}});
  EXPECT_FALSE(client.receive());
  EXPECT_TRUE(daemon.asked("status"));
}

}  // namespace
}  // namespace zorvane::agent_control::proxy
