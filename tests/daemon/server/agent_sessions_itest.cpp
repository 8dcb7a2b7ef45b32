// Structured agent sessions through a real daemon running the test build, whose workers take
// their behaviour from the launch spec's command.
#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/socket_path.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/agent.hpp"
#include "daemon_fixture.hpp"
#include "json/codec.hpp"
#include "test_support/build_paths.hpp"
#include "util/process_info.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

namespace zorvane::test {
namespace {

using namespace std::chrono_literals;
namespace protocol = daemon_api::protocol;

// Each test starts a real daemon from the scripted worker binary in the build tree.
class AgentSessionsTest : public DaemonFixture {
 protected:
  void SetUp() override { start(zorvane::test::in_build(ZORVANE_SCRIPTED_BIN)); }

  std::filesystem::path agent_dir(const std::string& id) const { return temp / "agents" / id; }

  // Every directory of the session lies under temp/agents/<id>. The script list becomes the worker
  // command's arguments, and the test process is named as owner.
  protocol::LaunchAgentRequest launch_request(const std::string& id, std::vector<std::string> script) const {
    agent_runtime::AgentRuntimeSpec spec;
    spec.session_id = id;
    spec.provider = "claude";
    spec.agent_dir = agent_dir(id);
    spec.workspace_dir = temp / "workspace";
    spec.runtime_dir = agent_dir(id) / "runtime";
    spec.manifest_file = agent_dir(id) / "manifest.json";
    spec.provider_home_dir = agent_dir(id) / "home";
    spec.command.program = "scripted";
    spec.command.args = std::move(script);
    spec.command.cwd = temp.path();
    spec.owner = agent_runtime::ProcessIdentity{static_cast<std::uint32_t>(::getpid()), std::nullopt};
    protocol::LaunchAgentRequest request;
    request.title = "Agent " + id;
    request.spec = json::to_value(spec);
    return request;
  }

  // Each call connects a new client. exchange returns the raw response body, so a refusal comes
  // back as an ErrorResponse instead of being thrown.
  protocol::ResponseBody ask(protocol::RequestBody body) {
    daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
    return client.exchange(std::move(body));
  }

  // A worker is judged running by whether its socket file exists.
  bool worker_running(const std::string& id) const {
    return std::filesystem::exists(agent_runtime::socket_path(agent_dir(id)));
  }
  std::string events(const std::string& id) const { return read_file(agent_dir(id) / "runtime" / "live-events.jsonl"); }

  std::vector<protocol::RuntimeDescriptor> runtimes() {
    daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
    return client.request(daemon_api::protocol::method::ListRuntimes{}).runtimes;
  }
};

// error_of returns null whenever the body is not an error, so the tests can test and read it in
// one step.
const protocol::ErrorResponse* error_of(const protocol::ResponseBody& body) {
  return std::get_if<protocol::ErrorResponse>(&body);
}

TEST_F(AgentSessionsTest, LaunchCommandAndStopASession) {
  const protocol::ResponseBody launched = ask(launch_request("s1", {}));
  const auto* answer = std::get_if<protocol::LaunchAgentResponse>(&launched);
  ASSERT_NE(answer, nullptr) << json::to_compact(launched);
  EXPECT_EQ(answer->runtime.runtime_id, "s1");
  EXPECT_EQ(answer->runtime.kind, vocabulary::RuntimeKind::Agent);
  EXPECT_EQ(answer->runtime.state, vocabulary::RuntimeState::Running);
  EXPECT_EQ(answer->runtime.title, "Agent s1");
  EXPECT_EQ(answer->runtime.agent, (protocol::RuntimeAgent{"claude", "s1"}));
  // While the session runs, its id appears in the daemon's agents file.
  EXPECT_EQ(read_file(paths.agents()).find("s1") != std::string::npos, true);
  EXPECT_TRUE(worker_running("s1"));
  // The worker's pid is read now, while worker.json still exists, so the test can later check that
  // the process was reaped.
  const auto metadata =
      json::decode<agent_runtime::WorkerMetadata>(read_file(agent_dir("s1") / "runtime" / "worker.json"));

  const protocol::ResponseBody commanded =
      ask(protocol::AgentCommandRequest{"s1", {{"type", "send_message"}, {"text", "hi"}, {"message_id", "m1"}}});
  EXPECT_TRUE(std::holds_alternative<protocol::answer::AgentCommand>(commanded)) << json::to_compact(commanded);
  // The worker writes the sent text into its live event log, which shows the command reached it.
  EXPECT_TRUE(eventually([&] { return events("s1").find(R"("text":"hi")") != std::string::npos; }, 10s));

  const protocol::ResponseBody unknown = ask(protocol::AgentCommandRequest{"nobody", {{"type", "interrupt"}}});
  ASSERT_NE(error_of(unknown), nullptr);
  EXPECT_EQ(error_of(unknown)->code, "agent_not_found");
  EXPECT_EQ(error_of(unknown)->message, "agent runtime nobody is not active");

  const protocol::ResponseBody stopped = ask(protocol::StopRequest{protocol::StopRuntime{"s1"}});
  EXPECT_EQ(std::get<protocol::StopResponse>(stopped).stopped, true);
  EXPECT_FALSE(worker_running("s1"));
  EXPECT_EQ(read_file(paths.agents()).find("s1"), std::string::npos);
  // kill with signal 0 fails once no process has that pid, which means the worker was also reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(metadata.pid), 0) != 0; }, 10s))
      << "the worker is gone and reaped";
  EXPECT_TRUE(runtimes().empty());
}

// A launch that names a terminal takes on that terminal's runtime id and marks the terminal
// Working. Stopping the session clears the link and leaves the terminal Idle.
TEST_F(AgentSessionsTest, ALaunchFromATerminalMarksItWorkingUntilTheStop) {
  daemon_api::client::DaemonClient client = daemon_api::client::DaemonClient::connect(paths);
  const protocol::RuntimeDescriptor shell =
      client.request(protocol::CreateTerminalRequest{temp.path().string(), "shell", std::nullopt, 24, 80}).runtime;
  protocol::LaunchAgentRequest request = launch_request("s2", {});
  request.origin_terminal_id = shell.runtime_id;
  const protocol::ResponseBody launched = ask(request);
  const auto* answer = std::get_if<protocol::LaunchAgentResponse>(&launched);
  ASSERT_NE(answer, nullptr) << json::to_compact(launched);
  EXPECT_EQ(answer->runtime.runtime_id, shell.runtime_id);
  EXPECT_EQ(answer->runtime.agent, (protocol::RuntimeAgent{"claude", "s2"}));
  EXPECT_EQ(answer->runtime.terminal_activity, vocabulary::TerminalActivity::Working);

  EXPECT_TRUE(std::get<protocol::StopResponse>(ask(protocol::StopRequest{protocol::StopRuntime{"s2"}})).stopped);
  EXPECT_FALSE(worker_running("s2"));
  const auto listed = runtimes();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].agent.has_value()) << "the terminal's link to the agent is gone";
  EXPECT_EQ(listed[0].terminal_activity, vocabulary::TerminalActivity::Idle);
}

TEST_F(AgentSessionsTest, FailedStartsAndGoneWorkers) {
  // The script "exit-before-ready" makes the worker exit before it is ready. The daemon reports
  // the worker's exit status and text and keeps no record of the session.
  const protocol::ResponseBody failed = ask(launch_request("s3", {"exit-before-ready"}));
  ASSERT_NE(error_of(failed), nullptr);
  EXPECT_EQ(error_of(failed)->code, "agent_start_failed");
  EXPECT_EQ(error_of(failed)->message,
            "session worker exited during startup with exit status: 1: Error: claude exited before becoming ready");
  EXPECT_EQ(read_file(paths.agents()).find("s3"), std::string::npos);

  ASSERT_TRUE(std::holds_alternative<protocol::LaunchAgentResponse>(ask(launch_request("s4", {}))));
  // The worker ends by itself: its runtime is pruned.
  ask(protocol::AgentCommandRequest{"s4", {{"type", "shutdown"}}});
  EXPECT_TRUE(eventually([&] { return !worker_running("s4"); }, 10s));
  // Time is measured from the worker's end until commands are refused, which bounds how late
  // housekeeping prunes the session.
  const auto gone_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        const protocol::ResponseBody answer = ask(protocol::AgentCommandRequest{"s4", {{"type", "interrupt"}}});
        return error_of(answer) && error_of(answer)->code == "agent_not_found";
      },
      5s));
  // A tick is half a second; the rest is room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - gone_at, 5s) << "pruned within the housekeeping tick";
}

// A worker is killed while the daemon is paused. Its socket file and the provider's child must
// outlive it, and after the resume the session, the child's group, the socket and the agents entry
// must all go.
TEST_F(AgentSessionsTest, AKilledWorkerEndsItsSessionAndWhatItStarted) {
  // The first pass leaves the cleanup to the daemon alone, and the second also sends an explicit
  // stop after the kill.
  for (const bool stop : {false, true}) {
    const std::string id = stop ? "killed-then-stopped" : "killed";
    SCOPED_TRACE(id);
    ASSERT_TRUE(std::holds_alternative<protocol::LaunchAgentResponse>(ask(launch_request(id, {"child"}))));
    const auto worker =
        json::decode<agent_runtime::WorkerMetadata>(read_file(agent_dir(id) / "runtime" / "worker.json"));
    const std::string log = events(id);
    // The script "child" logs a scripted.child event whose payload holds the child's pid.
    const std::size_t at = log.find(R"("type":"scripted.child","payload":{"pid":)");
    ASSERT_NE(at, std::string::npos) << log;
    // 8 is the length of :{"pid": and stol stops at the first character that is not a digit.
    const auto child = static_cast<pid_t>(std::stol(log.substr(log.find(":{\"pid\":", at) + 8)));
    // The start ticks are recorded so that a new process reusing the pid still counts as the child
    // being gone.
    const std::optional<std::uint64_t> child_ticks = util::process_start_ticks(child);
    ASSERT_TRUE(child_ticks);
    const auto child_gone = [&] {
      return util::process_start_ticks(child) != child_ticks || util::process_is_zombie(child);
    };

    // The daemon is held still while the kill's own effects are checked: its housekeeping tick
    // would otherwise clear the session away at any moment on a slow machine.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // SIGKILL gives the worker no chance to remove its socket file or end its child.
    ASSERT_EQ(::kill(static_cast<pid_t>(worker.pid), SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&] {
          // The worker counts as ended once it is a zombie, which the paused daemon cannot reap
          // yet, or no longer exists.
          return util::process_is_zombie(static_cast<pid_t>(worker.pid)) ||
                 !util::process_start_ticks(static_cast<pid_t>(worker.pid));
        },
        10s));
    EXPECT_TRUE(std::filesystem::exists(agent_runtime::socket_path(agent_dir(id)))) << "the socket file outlives it";
    EXPECT_FALSE(child_gone()) << "the provider's process outlives it";
    // Resuming the daemon lets its housekeeping notice the dead worker.
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    if (stop) {
      const protocol::ResponseBody stopped = ask(protocol::StopRequest{protocol::StopRuntime{id}});
      EXPECT_TRUE(std::get<protocol::StopResponse>(stopped).stopped);
    }
    EXPECT_TRUE(eventually(
        [&] {
          for (const protocol::RuntimeDescriptor& runtime : runtimes()) {
            // A runtime still listed must no longer be Running, and a runtime that is gone also
            // passes.
            if (runtime.runtime_id == id) return runtime.state != vocabulary::RuntimeState::Running;
          }
          return true;
        },
        10s))
        << "no longer listed as running";
    EXPECT_TRUE(eventually(child_gone, 10s)) << "its group ended with it";
    EXPECT_TRUE(eventually([&] { return !worker_running(id); }, 10s)) << "its socket file is cleared away";
    EXPECT_TRUE(eventually([&] { return read_file(paths.agents()).find(id) == std::string::npos; }, 10s));
  }
}

TEST_F(AgentSessionsTest, AStopDuringALaunchLeavesNoWorker) {
  // The worker becomes ready after 1000 ms, so these delays put the stop well before, just around
  // and after readiness.
  for (const int stop_after_ms : {300, 1000, 1100, 1200}) {
    const std::string id = "slow-" + std::to_string(stop_after_ms);
    // The launch runs on its own thread, because the request blocks until the worker is ready or
    // the launch fails.
    auto launched = std::async(std::launch::async, [&] { return ask(launch_request(id, {"ready-after=1000"})); });
    // Counted from the launch's registration, so that the stop always finds the launch.
    ASSERT_TRUE(eventually([&] {
      return std::filesystem::exists(paths.agents()) && read_file(paths.agents()).find(id) != std::string::npos;
    })) << id;
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));  // about time passing: into the launch
    const protocol::ResponseBody stopped = ask(protocol::StopRequest{protocol::StopRuntime{id}});
    // Either side may win the race, and in both cases no worker may remain.
    const protocol::ResponseBody answer = launched.get();
    if (const auto* error = error_of(answer)) {
      EXPECT_EQ(error->code, "agent_start_failed") << id;
      EXPECT_EQ(error->message, "session start cancelled") << id;
    } else {
      // The launch won the race; the stop that followed it stopped the worker.
      EXPECT_TRUE(std::get<protocol::StopResponse>(stopped).stopped) << id;
    }
    EXPECT_TRUE(eventually([&] { return !worker_running(id); }, 10s)) << id;
    EXPECT_EQ(read_file(paths.agents()).find(id), std::string::npos) << id;
  }
  // After all four launches, no runtime is left listed.
  EXPECT_TRUE(runtimes().empty());
}

}  // namespace
}  // namespace zorvane::test
