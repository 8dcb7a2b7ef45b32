/*
 * Integration tests for the daemon's run registration handlers, driven through RunHandlersFixture.
 * Each test writes run.json files with write_run, calls the register, unregister and list handlers
 * directly, and checks three things: the answers, the in-memory registry, and the runs file
 * persisted under paths.runs(). The helper methods wrap each handler call so a test reads as plain
 * requests and expected outcomes. block_runs_file makes persistence fail so the save-failure path
 * can be reached. The last tests probe run_target_exists for runtime and multiplexer targets, one
 * of them against a private tmux server.
 */
#include "daemon/catalog/active_run_registry.hpp"
#include "daemon/server/run_handlers.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "persistence/state_file.hpp"
#include "run_handlers_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

#include <stdlib.h>
#include <unistd.h>

namespace zorvane::daemon::server::test {
namespace {

using zorvane::test::ScopedEnv;

namespace fs = std::filesystem;
using daemon_api::protocol::ProcessTarget;
using daemon_api::protocol::RegisterRunRequest;
using daemon_api::protocol::RunDescriptor;

class RunRegistrationTest : public RunHandlersFixture {
 protected:
  // Every test starts from the fixture's open(), and the handlers below all use the state it
  // leaves behind.
  void SetUp() override { open(); }

  // For registrations expected to succeed: unwraps the handler's RunResponse and keeps only its
  // descriptor.
  RunDescriptor register_ok(RegisterRunRequest request) {
    return answer<daemon_api::protocol::RunResponse>(run(handle_register_run(state, std::move(request)))).run;
  }
  // For registrations expected to be refused: the result comes back as one string from describe,
  // such as "invalid_run_target: run id must not be empty".
  std::string register_error(RegisterRunRequest request) {
    return describe(run(handle_register_run(state, std::move(request))));
  }
  // Without run_file the request matches by run id alone; the unregister test shows that a given
  // file takes precedence over the id.
  HandlerResult unregister(const std::string& run_id, std::optional<fs::path> run_file = std::nullopt) {
    return run(handle_unregister_run(state, daemon_api::protocol::UnregisterRunRequest{run_id, std::move(run_file)}));
  }
  bool removed(const HandlerResult& result) {
    return answer<daemon_api::protocol::UnregisterRunResponse>(result).removed;
  }
  // The response carries the runs, the registry revision and the history, which the tests check
  // after each change.
  daemon_api::protocol::ListRunsResponse list() {
    return answer<daemon_api::protocol::ListRunsResponse>(run(handle_list_runs(state)));
  }

  // Makes every later runs.json write fail: a rename cannot replace a non-empty directory.
  void block_runs_file() {
    // fs::remove does nothing when the file is missing, so this works whether or not a save has
    // happened yet. write_file then recreates runs() as a directory holding one file.
    fs::remove(paths.runs());
    zorvane::test::write_file(paths.runs() / "keep", "");
  }

  // The pid of a process that has ended and been reaped.
  static std::uint32_t ended_pid() {
    // true exits at once and wait() reaps it, so the returned pid names no live process unless the
    // system has reused it meanwhile.
    util::Command command("true");
    util::Child child = command.spawn();
    child.wait();
    return static_cast<std::uint32_t>(child.pid());
  }
};

// Each case fails its own check, and the expected messages show the order of the checks. The blank
// id "  " with pid 0 is refused for the target, while the same id with this process's live pid is
// refused for the id.
TEST_F(RunRegistrationTest, RefusesWithTheFirstFailedCheck) {
  const fs::path run_file = write_run(dir / "w" / "a", "run-a");
  // This test process is certainly alive, so cases using self get past the target check and reach
  // the later checks.
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  auto with_target = [&](daemon_api::protocol::RunTarget target, std::string id = "run-a") {
    return registration(id, run_file, std::move(target));
  };
  auto with_parent = [&](const fs::path& parent) {
    RegisterRunRequest r = registration("run-a", run_file);
    r.parent_run_file = parent;
    return r;
  };
  struct Case {
    RegisterRunRequest request;
    std::string message;
  };
  const Case cases[] = {
      {with_target(ProcessTarget{ended_pid(), 0}), "run target is not active"},
      // Pids that would address a process group or every process are never signalled.
      {with_target(ProcessTarget{0, 0}), "run target is not active"},
      {with_target(ProcessTarget{4294967295u, 0}), "run target is not active"},
      {with_target(ProcessTarget{self, 42}), "run target is not active"},
      {with_target(daemon_api::protocol::RuntimeTarget{"no-such-runtime"}), "run target is not active"},
      // The target is checked before anything else.
      {with_target(ProcessTarget{0, 0}, "  "), "run target is not active"},
      {with_target(ProcessTarget{self, 0}, "  "), "run id must not be empty"},
      {registration("run-a", "relative/run.json"), "run file must be an absolute path ending in run.json"},
      {registration("run-a", dir / "w" / "a" / "manifest.json"),
       "run file must be an absolute path ending in run.json"},
      {registration("run-b", run_file), "run file identity does not match the registration"},
      {with_parent(run_file), "a run cannot be its own parent"},
      {with_parent(write_run(dir / "w" / "p", "run-p")), "parent run must be registered before its child"},
  };
  // The run file is streamed into any failure message so a failing case can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(register_error(c.request), "invalid_run_target: " + c.message) << c.request.run_file;
  }
  // None of the refusals registered a run in memory or created runs.json.
  EXPECT_TRUE(list().runs.empty());
  EXPECT_FALSE(fs::exists(paths.runs()));
}

TEST_F(RunRegistrationTest, ChildrenFollowTheirParentAndReRegistrationReplaces) {
  const fs::path parent_file = write_run(dir / "w" / "parent", "run-p");
  const fs::path child_file = write_run(dir / "w" / "child", "run-c");
  RegisterRunRequest child = registration("run-c", child_file);
  child.parent_run_file = parent_file;
  // The revision is taken before any change so the later bound only counts this test's
  // registrations.
  const std::uint64_t start = list().revision;

  EXPECT_EQ(register_error(child), "invalid_run_target: parent run must be registered before its child");
  // The active run id is derived from the run file alone, so it can be predicted with
  // active_run_id_for_file.
  const RunDescriptor parent = register_ok(registration("run-p", parent_file));
  EXPECT_EQ(parent.active_run_id, daemon_api::protocol::active_run_id_for_file(parent_file));
  const RunDescriptor registered = register_ok(child);
  EXPECT_EQ(registered.parent_active_run_id, parent.active_run_id);
  // Registering the same child again returns an identical descriptor; the list of two runs below
  // shows that it replaced the entry instead of adding one.
  EXPECT_EQ(register_ok(child), registered);

  const daemon_api::protocol::ListRunsResponse listed = list();
  ASSERT_EQ(listed.runs.size(), 2u);
  EXPECT_EQ(listed.runs[0], parent);
  EXPECT_EQ(listed.runs[1], registered);
  // There are three successful registrations (parent, child, child again), so the revision has
  // moved at least three past start.
  EXPECT_GE(listed.revision, start + 3);
  // Reading runs.json back must give the same runs, in the same order, as the in-memory list.
  EXPECT_EQ(persistence::read_json<catalog::ActiveRunRegistry>(paths.runs())->list(), listed.runs);
}

TEST_F(RunRegistrationTest, UnregistersByRunFileOrByTheFirstRunWithTheId) {
  const fs::path first = write_run(dir / "w" / "one", "dup");
  const fs::path second = write_run(dir / "w" / "two", "dup");
  const fs::path other = write_run(dir / "w" / "three", "run-3");
  register_ok(registration("dup", first));
  register_ok(registration("dup", second));
  register_ok(registration("run-3", other));

  EXPECT_FALSE(removed(unregister("unknown")));
  // Two runs share the id "dup"; unregistering by id removes only the first one registered, so the
  // run from "two" remains.
  EXPECT_TRUE(removed(unregister("dup")));
  daemon_api::protocol::ListRunsResponse listed = list();
  ASSERT_EQ(listed.runs.size(), 2u);
  EXPECT_EQ(listed.runs[0].run_file, fs::canonical(second).string());

  // The run file decides, whatever the run id says.
  EXPECT_TRUE(removed(unregister("ignored", other)));
  // The run for other is already gone, so a second request with the same file reports nothing
  // removed.
  EXPECT_FALSE(removed(unregister("run-3", other)));
  listed = list();
  ASSERT_EQ(listed.runs.size(), 1u);
  EXPECT_EQ(listed.history.size(), 3u);
  EXPECT_EQ(persistence::read_json<catalog::ActiveRunRegistry>(paths.runs())->list(), listed.runs);
}

TEST_F(RunRegistrationTest, SaveFailuresAreReportedAndTheRegistryKeepsTheChange) {
  const fs::path run_file = write_run(dir / "w" / "one", "run-1");
  block_runs_file();
  // Captured after the runs file is blocked but before any request, so an unchanged value means no
  // failed save advanced it.
  const std::uint64_t revision = state->run_service->revision();

  // Registration: refused with the save's text, yet registered in memory; nothing published.
  EXPECT_EQ(register_error(registration("run-1", run_file)).rfind("invalid_run_target: ", 0), 0u);
  EXPECT_EQ(list().runs.size(), 1u);
  EXPECT_EQ(state->run_service->revision(), revision);

  // Unregistration: the connection ends; the run stays removed in memory.
  const HandlerResult result = unregister("run-1");
  // A failed save on unregistration does not produce an answer; the handler asks for the
  // connection to be closed instead.
  EXPECT_TRUE(std::holds_alternative<EndConnection>(result)) << describe(result);
  EXPECT_TRUE(list().runs.empty());
}

TEST_F(RunRegistrationTest, RuntimeTargetsExistWhileTheDaemonOwnsTheRuntime) {
  auto exists = [&](const std::string& id) {
    return run(run_target_exists(state, daemon_api::protocol::RuntimeTarget{id}));
  };
  // A runtime counts as owned in any of three ways: catalogued, begun launching, or registered as
  // an agent. Each is checked below.
  const daemon_api::protocol::RuntimeDescriptor catalogued =
      catalog::new_runtime(vocabulary::RuntimeKind::Terminal, "Terminal", dir.path().string());
  run(state->runtimes.insert(catalogued));
  run(state->runtimes.begin_launch("launching"));
  run(state->runtimes.register_agent("agent", dir / "agent"));

  EXPECT_TRUE(exists(catalogued.runtime_id));
  EXPECT_TRUE(exists("launching"));
  EXPECT_TRUE(exists("agent"));
  EXPECT_FALSE(exists("unknown"));
}

// The tmux session name is one no test creates, and the vaskel pane names a session and agent that
// are not running.
TEST_F(RunRegistrationTest, MultiplexerTargetsThatCannotBeFoundAreGone) {
  const daemon_api::protocol::RunTarget tmux =
      multiplexer::MultiplexerTarget{multiplexer::TmuxTarget{"zorvane-no-such-session", "w", std::nullopt}};
  multiplexer::VaskelTarget pane;
  pane.session = "default";
  pane.agent_name = "agent";
  const daemon_api::protocol::RunTarget vaskel = multiplexer::MultiplexerTarget{pane};
  EXPECT_FALSE(run(run_target_exists(state, tmux)));
  EXPECT_FALSE(run(run_target_exists(state, vaskel)));
  // A multiplexer target that cannot be found is refused with the same message as a dead process.
  EXPECT_EQ(register_error(registration("run-1", write_run(dir / "w", "run-1"), tmux)),
            "invalid_run_target: run target is not active");
}

// Returns true only when tmux ran and exited successfully; a util::Error from starting it, as when
// tmux is absent, counts as false.
bool tmux_runs(std::vector<std::string> args) {
  util::Command tmux("tmux");
  tmux.args(args);
  try {
    return tmux.output().status.success();
  } catch (const util::Error&) {
    return false;
  }
}

TEST_F(RunRegistrationTest, TmuxTargetsExistWhileTheirSessionAndWindowDo) {
  if (!tmux_runs({"-V"})) GTEST_SKIP() << "tmux is not installed";
  // A tmux server of our own: its socket lives below the test's directory.
  fs::create_directories(dir / "tmux");
  const ScopedEnv tmpdir("TMUX_TMPDIR", (dir / "tmux").c_str());
  // Clearing TMUX keeps a test started inside a tmux session from reaching the outer server.
  const ScopedEnv outer("TMUX", std::nullopt);
  // The destructor kills the private server even when an ASSERT returns early. It is declared
  // after the ScopedEnv objects, so it runs first, while TMUX_TMPDIR still points at the private
  // socket.
  struct KillServer {
    ~KillServer() { tmux_runs({"kill-server"}); }
  } kill_server;
  // The session runs sleep 60 so that it stays alive for the rest of the test.
  ASSERT_TRUE(tmux_runs({"new-session", "-d", "-s", "zorvane-test", "-n", "work", "sleep 60"}));

  auto exists = [&](std::string session, std::optional<std::string> window) {
    const daemon_api::protocol::RunTarget target =
        multiplexer::MultiplexerTarget{multiplexer::TmuxTarget{std::move(session), std::move(window), std::nullopt}};
    return run(run_target_exists(state, target));
  };
  EXPECT_TRUE(exists("zorvane-test", std::nullopt));
  EXPECT_TRUE(exists("zorvane-test", "work"));
  // Session and window names must match exactly: "wor" and "zorvane-tes" are not found.
  EXPECT_FALSE(exists("zorvane-test", "wor"));
  EXPECT_FALSE(exists("zorvane-tes", std::nullopt)) << "a prefix is not the session";
  EXPECT_FALSE(exists("zorvane-tes", "work"));
  EXPECT_FALSE(exists("zorvane-other", std::nullopt));

  // Once the server is gone, the session that existed a moment ago no longer counts.
  tmux_runs({"kill-server"});
  EXPECT_FALSE(exists("zorvane-test", std::nullopt));
}

}  // namespace
}  // namespace zorvane::daemon::server::test
