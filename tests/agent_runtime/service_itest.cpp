// The session service against a daemon of the test build, with an agent preparation that lays out
// a directory and a scripted command instead of a provider program.
#include "agent_runtime/service/service.hpp"
#include "agent_runtime/socket_path.hpp"
#include "async/runtime.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "json/codec.hpp"
#include "run/record.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/stand_in_daemon.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <thread>

namespace zorvane::agent_runtime::service {
namespace {

using namespace std::chrono_literals;
using zorvane::test::expect_error;

// Stands in for the real agent preparation: the spec it returns runs the program "scripted" with
// the given words as arguments, inside the request's workspace. Only the runtime directory is
// created; the manifest and home paths are named, not made. refresh_transcripts does nothing but
// count its calls.
class ScriptedPreparation : public AgentPreparation {
 public:
  explicit ScriptedPreparation(std::vector<std::string> script) : script_(std::move(script)) {}

  AgentRuntimeSpec prepare(const PrepareRequest& request) override {
    std::filesystem::create_directories(request.agent_dir / "runtime");
    AgentRuntimeSpec prepared;
    prepared.command.program = "scripted";
    prepared.command.args = script_;
    prepared.command.cwd = request.workspace;
    prepared.agent_dir = request.agent_dir;
    prepared.workspace_dir = request.workspace;
    prepared.runtime_dir = request.agent_dir / "runtime";
    prepared.manifest_file = request.agent_dir / "manifest.json";
    prepared.provider_home_dir = request.agent_dir / "home";
    return prepared;
  }
  // The first test expects exactly one call, made by stop, and none during the start.
  void refresh_transcripts(const std::string&, const std::filesystem::path&) override { ++refreshed; }

  int refreshed = 0;

 private:
  std::vector<std::string> script_;
};

// The service is called as the web app calls it: its tasks run on an event loop of the caller,
// with the caller's blocking pool, nothing wrapped around them.
class ServiceTest : public ::testing::Test {
 protected:
  // Points every home, runtime and state location into the temporary folder, so the daemon, its
  // socket, the run records and the worker sockets all belong to this test. ZORVANE_BIN resolves
  // to the build's scripted binary. The workspace is work/project, and its last component is why
  // the session's name is "project".
  ServiceTest() {
    env.set("ZORVANE_HOME", (temp / "home").string())
        .set("HOME", (temp / "home").string())
        .set("ZORVANE_DAEMON_RUNTIME_DIR", (temp / "run").string())
        .set("ZORVANE_DAEMON_STATE_DIR", (temp / "state").string())
        .set("XDG_RUNTIME_DIR", (temp / "xdg").string())
        .set("ZORVANE_BIN", zorvane::test::in_build(ZORVANE_SCRIPTED_BIN));
    std::filesystem::create_directories(temp / "work" / "project");
  }
  // Stopping the daemon here covers tests that fail early; a test that has already stopped it ends
  // in the caught error instead.
  ~ServiceTest() override { stop_daemon(); }

  void stop_daemon() {
    try {
      // The answer's stopped flag is read and dropped: any reply counts, and only a connection
      // failure (util::Error) means no daemon was running.
      daemon_api::client::DaemonClient::connect(paths())
          .request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopDaemon{}})
          .stopped;
    } catch (const util::Error&) {
      // none running
    }
  }

  daemon_api::paths::DaemonPaths paths() const { return daemon_api::paths::DaemonPaths::discover(); }

  AgentRuntimeOptions options(const std::string& id) const {
    // A positional aggregate, so the order of the fields matters. "claude" is the name under which
    // the test build registers the scripted runtime. A test that needs another provider overrides
    // the field afterwards.
    return AgentRuntimeOptions{
        temp / "work" / "project",       paths(), "claude", std::nullopt, id, std::nullopt, std::nullopt, std::nullopt,
        vocabulary::InstallPolicy::Never};
  }

  // Runs the task made from the loop's blocking pool on the loop and waits for its end.
  template <class F>
  auto on_loop(F make_task) {
    // block_on passes the loop's blocking executor to the lambda and waits for the task, so
    // capturing make_task by reference is enough.
    return loop.block_on([&](boost::asio::any_io_executor blocking) { return make_task(blocking); });
  }

  AgentRuntime start_session(
      const std::string& id, std::shared_ptr<ScriptedPreparation> preparation,
      std::shared_ptr<StartCancel> cancel = std::make_shared<StartCancel>(),
      Progress progress = [](std::string_view) {}) {
    // Dereferences the optional that started yields; a failed start throws before this point.
    return *on_loop([&](auto blocking) { return started(options(id), cancel, progress, preparation, blocking); });
  }

  // The session, as a value a future can hold.
  static async::Task<std::optional<AgentRuntime>> started(AgentRuntimeOptions options,
                                                          std::shared_ptr<StartCancel> cancel, Progress progress,
                                                          std::shared_ptr<AgentPreparation> preparation,
                                                          boost::asio::any_io_executor blocking) {
    co_return co_await start(std::move(options), std::move(cancel), std::move(progress), std::move(preparation),
                             blocking);
  }

  // Reads the file again on every call, so each check sees the latest state the service wrote.
  nlohmann::json run_json(const std::filesystem::path& run_file) const {
    return nlohmann::json::parse(zorvane::test::read_file(run_file));
  }

  // Opens a new daemon connection for each count.
  std::size_t registered_runs() {
    return daemon_api::client::DaemonClient::connect(paths())
        .request(daemon_api::protocol::method::ListRuns{})
        .runs.size();
  }

  zorvane::test::TempDir temp;
  zorvane::test::ScopedEnv env;
  async::Runtime loop{2, 4};
};

// One full cycle: progress messages, then the on-disk layout, the run record and the daemon
// registration after start, then the same checks reversed after stop.
TEST_F(ServiceTest, StartsRecordsRegistersAndStopsASession) {
  auto preparation = std::make_shared<ScriptedPreparation>(std::vector<std::string>{});
  std::vector<std::string> heard;
  const AgentRuntime runtime = start_session("s1", preparation, std::make_shared<StartCancel>(),
                                             [&](std::string_view text) { heard.emplace_back(text); });
  // Exactly these two messages, in this order, and no others.
  EXPECT_EQ(heard, (std::vector<std::string>{"Preparing agent\u2026", "Connecting to agent provider\u2026"}));
  EXPECT_EQ(runtime.name, "project");
  // The agent directory sits next to the run file, under agents/<provider>.
  EXPECT_EQ(runtime.agent_dir, runtime.run_file.parent_path() / "agents" / "claude");
  EXPECT_TRUE(std::filesystem::exists(socket_path(runtime.agent_dir)));

  const nlohmann::json started = run_json(runtime.run_file);
  ASSERT_EQ(started["agents"].size(), 1u) << started.dump();
  EXPECT_EQ(started["agents"][0]["id"], "s1");
  EXPECT_EQ(started["agents"][0]["status"], "running");
  // The events path is relative to the run file's directory. It matches runtime_dir =
  // agent_dir/runtime from ScriptedPreparation.
  EXPECT_EQ(started["agents"][0]["events"], "agents/claude/runtime/live-events.jsonl");
  EXPECT_EQ(registered_runs(), 1u);

  EXPECT_NO_THROW(on_loop([&](auto blocking) { return stop(runtime, preparation, blocking); }));
  EXPECT_EQ(preparation->refreshed, 1);
  EXPECT_FALSE(std::filesystem::exists(socket_path(runtime.agent_dir)));
  const nlohmann::json stopped = run_json(runtime.run_file);
  EXPECT_EQ(stopped["outcome"], "stopped");
  EXPECT_EQ(stopped["agents"][0]["status"], "stopped");
  const std::string ended = stopped["ended_at"];
  // Checks the last six characters, so the end time must carry the +00:00 offset rather than "Z"
  // or a local offset.
  EXPECT_EQ(ended.substr(ended.size() - 6), "+00:00");
  EXPECT_EQ(registered_runs(), 0u);
}

TEST_F(ServiceTest, ACancelDuringTheLaunchStopsItAndTheRun) {
  // The runtime is never ready; the cancel comes once the worker runs.
  auto preparation = std::make_shared<ScriptedPreparation>(std::vector<std::string>{"never-ready"});
  auto cancel = std::make_shared<StartCancel>();
  // Raises the cancel from the second progress message, after preparation, once the launch is
  // under way. The "never-ready" script keeps readiness from ending the start first.
  auto progress = [cancel](std::string_view text) {
    if (text.starts_with("Connecting to agent provider")) cancel->raise();
  };
  EXPECT_EQ(expect_error<util::Error>([&] { start_session("s2", preparation, cancel, progress); }),
            "session start cancelled");
  std::filesystem::path run_file;
  // The run's directory name is not known in advance. This test creates a single run, so the last
  // entry is that run.
  for (const auto& entry : std::filesystem::directory_iterator(temp / "home" / "runs")) {
    run_file = entry.path() / "run.json";
  }
  // A cancelled start still records the run as stopped and unregisters it.
  EXPECT_EQ(run_json(run_file)["outcome"], "stopped");
  EXPECT_EQ(registered_runs(), 0u);
  // The daemon ends the launch's child on its own time.
  EXPECT_TRUE(zorvane::test::eventually(
      [&] { return !std::filesystem::exists(socket_path(run_file.parent_path() / "agents" / "claude")); }, 10s));
}

// The provider is checked before anything is written: the start fails with the unknown name in the
// message.
TEST_F(ServiceTest, AnUnknownProviderCreatesNothing) {
  auto preparation = std::make_shared<ScriptedPreparation>(std::vector<std::string>{});
  AgentRuntimeOptions unknown = options("s3");
  unknown.provider = "nope";
  EXPECT_EQ(expect_error<util::Error>([&] {
              on_loop([&](auto blocking) {
                return started(
                    unknown, std::make_shared<StartCancel>(), [](std::string_view) {}, preparation, blocking);
              });
            }),
            "unknown agent kind 'nope'");
  // Passes when the runs folder is absent or empty.
  EXPECT_FALSE(std::filesystem::exists(temp / "home" / "runs") && !std::filesystem::is_empty(temp / "home" / "runs"));
}

TEST_F(ServiceTest, StopWithoutADaemonStopsTheWorkerItself) {
  auto preparation = std::make_shared<ScriptedPreparation>(std::vector<std::string>{});
  const AgentRuntime runtime = start_session("s4", preparation);
  // With the daemon gone, stop cannot unregister the run. The wait on the daemon socket makes sure
  // the daemon has really gone before stop is called.
  stop_daemon();
  ASSERT_TRUE(zorvane::test::eventually([&] { return !std::filesystem::exists(paths().socket()); }, 10s));
  const std::string error =
      expect_error<util::Error>([&] { on_loop([&](auto blocking) { return stop(runtime, preparation, blocking); }); });
  // rfind(…, 0) == 0 checks the error's prefix. The stop still ends the worker and records the
  // run, even though it throws.
  EXPECT_EQ(error.rfind("failed to connect to daemon", 0), 0u) << "the unregistration's failure: " << error;
  EXPECT_FALSE(std::filesystem::exists(socket_path(runtime.agent_dir)));
  EXPECT_EQ(run_json(runtime.run_file)["outcome"], "stopped");
}

// A daemon that no longer knows the session (restarted without it, say) answers its stop with
// `stopped: false`; the worker must not run on behind a run recorded "stopped".
TEST_F(ServiceTest, AStopTheDaemonDoesNotKnowStopsTheWorkerItself) {
  auto preparation = std::make_shared<ScriptedPreparation>(std::vector<std::string>{});
  const AgentRuntime runtime = start_session("s5", preparation);
  stop_daemon();
  ASSERT_TRUE(zorvane::test::eventually([&] { return !std::filesystem::exists(paths().socket()); }, 10s));
  // A fake daemon on the real daemon's socket path. It answers "stop" and "unregister_run" with
  // false, as if the session were unknown.
  zorvane::test::StandInDaemon forgetful(zorvane::test::StandInDaemon::Script{
      .answers = {{"stop", daemon_api::protocol::StopResponse{false}},
                  {"unregister_run", daemon_api::protocol::UnregisterRunResponse{false}}}});
  forgetful.listen(paths().socket());
  // Precondition: the worker has outlived the real daemon.
  ASSERT_TRUE(std::filesystem::exists(socket_path(runtime.agent_dir)));

  // The daemon's false answers do not make stop throw; stop ends the worker itself.
  EXPECT_NO_THROW(on_loop([&](auto blocking) { return stop(runtime, preparation, blocking); }));
  EXPECT_FALSE(std::filesystem::exists(socket_path(runtime.agent_dir))) << "the worker runs on";
  EXPECT_EQ(run_json(runtime.run_file)["outcome"], "stopped");
  forgetful.stop_listening();
}

// The command line's wait: the worker's end, however it came, ends it.
TEST_F(ServiceTest, TheWaitForTheEndEndsWhenTheSessionIsStoppedElsewhere) {
  auto preparation = std::make_shared<ScriptedPreparation>(std::vector<std::string>{});
  const AgentRuntime runtime = start_session("s6", preparation);
  // Spawned as a future so the test thread can bound its wait without blocking the loop.
  auto waited = boost::asio::co_spawn(loop.executor(), wait_for_end(runtime), boost::asio::use_future);
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout) << "ended while the worker runs";
  // Stops the session through the daemon directly, not through stop, so only the worker's end can
  // finish the wait.
  EXPECT_TRUE(daemon_api::client::DaemonClient::connect(paths())
                  .request(daemon_api::protocol::StopRequest{daemon_api::protocol::StopRuntime{"s6"}})
                  .stopped);
  EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
}

TEST(DefaultName, IsTheLastComponentOrAgent) {
  // The last path component, with a trailing slash ignored. "/" and "." have no usable component
  // and fall back to "Agent", as does a last component consisting of the single byte \xff.
  EXPECT_EQ(default_name("/work/project"), "project");
  EXPECT_EQ(default_name("/work/project/"), "project");
  EXPECT_EQ(default_name("/"), "Agent");
  EXPECT_EQ(default_name("."), "Agent");
  EXPECT_EQ(default_name("/work/\xff"), "Agent");
}

}  // namespace
}  // namespace zorvane::agent_runtime::service
