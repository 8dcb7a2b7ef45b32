/*
 * Integration tests for the stop handler. Each test builds daemon state through the fixture (real
 * terminals, agent sessions, launch flags, registered runs), sends a StopRuntime or StopRun target
 * through handle_stop, and then checks both the in-memory registries and the JSON files under the
 * fixture's paths. StopTest's helpers wrap each state coroutine in run(...) and hand back its
 * result, so they only work after SetUp has opened the state. Most tests go through stop(), which
 * keeps only the stopped flag of the answer. The last test calls handle_stop itself, because there
 * the result ends the connection instead of answering.
 */
#include "daemon/server/runtime_status.hpp"
#include "daemon/server/stop_handlers.hpp"
#include "multiplexer/terminal.hpp"
#include "persistence/state_file.hpp"
#include "terminal_stream_fixture.hpp"
#include "test_support/multiplexers.hpp"
#include "test_support/scoped_env.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace zorvane::daemon::server::test {
namespace {

namespace fs = std::filesystem;

class StopTest : public TerminalStreamFixture {
 protected:
  // Returns only StopResponse::stopped. A test that needs the whole HandlerResult (for example an
  // EndConnection) calls handle_stop directly.
  bool stop(daemon_api::protocol::StopTarget target) {
    const HandlerResult result = run(handle_stop(state, daemon_api::protocol::StopRequest{std::move(target)}));
    return answer<daemon_api::protocol::StopResponse>(result).stopped;
  }

  std::map<std::string, fs::path> agents() { return run(state->runtimes.agents()).agents; }

  void add_agent(const std::string& id, const fs::path& agent_dir) {
    run(state->runtimes.register_agent(id, agent_dir));
  }

  // The shared flag is the cancellation signal: StoppingALaunchInProgressCancelsIt expects a stop
  // to set it to true.
  std::shared_ptr<std::atomic<bool>> add_launch_flag(const std::string& id) {
    return run(state->runtimes.begin_launch(id));
  }

  // The folder runs_dir/id is created before write_run writes into it. The run id and the folder
  // name are the same string, so register_run("run-a", ...) uses runs_dir/run-a.
  daemon_api::protocol::RunDescriptor register_run(const std::string& id, daemon_api::protocol::RunTarget target) {
    const fs::path folder = runs_dir / id;
    fs::create_directories(folder);
    return run(state->run_service->register_run(registration(id, write_run(folder, id), std::move(target))));
  }

  std::vector<daemon_api::protocol::RunDescriptor> active_runs() { return run(state->run_service->active_runs()); }
};

// A miss returns stopped=false, and neither the catalog file nor the agents file appears, so an
// unknown id triggers no save.
TEST_F(StopTest, UnknownRuntimeStopsNothingAndWritesNothing) {
  EXPECT_FALSE(stop(daemon_api::protocol::StopRuntime{"nothing-here"}));
  EXPECT_FALSE(fs::exists(paths.catalog()));
  EXPECT_FALSE(fs::exists(paths.agents()));
}

// Two terminals are created so that the kept one shows the stop removes only its target, from the
// registry, the descriptors and the saved catalog alike.
TEST_F(StopTest, StoppingATerminalEndsItsProcessAndForgetsIt) {
  const auto kept = create_terminal();
  const auto doomed = create_terminal();
  const auto runtime = terminal(doomed.runtime_id);
  ASSERT_TRUE(runtime->child_pid().has_value());

  EXPECT_TRUE(stop(daemon_api::protocol::StopRuntime{doomed.runtime_id}));
  EXPECT_EQ(terminal(doomed.runtime_id), nullptr);
  EXPECT_FALSE(descriptor(doomed.runtime_id).has_value());
  const auto saved = persistence::read_json<catalog::RuntimeCatalog>(paths.catalog());
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->get(doomed.runtime_id).has_value());
  EXPECT_TRUE(saved->get(kept.runtime_id).has_value());

  // The terminal event read next carries the stopped terminal's id, which shows its process end
  // was reported.
  const auto event = next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->id, doomed.runtime_id);
  EXPECT_TRUE(runtime->exited());
  EXPECT_NE(terminal(kept.runtime_id), nullptr);
}

// The shell's descriptor is made to show agent session "sess-1" while Working. Stopping that
// session must remove it from the agent registry and the agents file, which keeps only "sess-2"
// (size 1). It must also clear the descriptor's agent, reset its activity to Idle and save that
// change to the catalog.
TEST_F(StopTest, StoppingAnAgentSessionUnlinksTheTerminalsThatShowedIt) {
  const auto shell = create_terminal();
  auto linked = *descriptor(shell.runtime_id);
  linked.agent = daemon_api::protocol::RuntimeAgent{"claude", "sess-1"};
  linked.terminal_activity = vocabulary::TerminalActivity::Working;
  insert_descriptor(linked);
  add_agent("sess-1", dir / "agent-1");
  add_agent("sess-2", dir / "agent-2");

  EXPECT_TRUE(stop(daemon_api::protocol::StopRuntime{"sess-1"}));
  const auto registry = agents();
  EXPECT_FALSE(registry.contains("sess-1"));
  EXPECT_TRUE(registry.contains("sess-2"));
  const auto saved_agents = persistence::read_json<std::map<std::string, std::string>>(paths.agents());
  ASSERT_TRUE(saved_agents.has_value());
  EXPECT_EQ(saved_agents->size(), 1u);

  const auto unlinked = descriptor(shell.runtime_id);
  ASSERT_TRUE(unlinked.has_value());
  EXPECT_FALSE(unlinked->agent.has_value());
  EXPECT_EQ(unlinked->terminal_activity, vocabulary::TerminalActivity::Idle);
  EXPECT_EQ(persistence::read_json<catalog::RuntimeCatalog>(paths.catalog())->get(shell.runtime_id), unlinked);
  // The terminal itself keeps running.
  EXPECT_NE(terminal(shell.runtime_id), nullptr);
}

// A launch that has a flag but is not yet registered still counts as stopped. The catalog file
// existing afterwards shows the stop saved state.
TEST_F(StopTest, StoppingALaunchInProgressCancelsIt) {
  const auto flag = add_launch_flag("sess-3");
  EXPECT_TRUE(stop(daemon_api::protocol::StopRuntime{"sess-3"}));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(fs::exists(paths.catalog()));
  // The flag is gone: a second stop knows nothing of it.
  EXPECT_FALSE(stop(daemon_api::protocol::StopRuntime{"sess-3"}));
}

TEST_F(StopTest, StoppingARunWhoseTargetIsAProcess) {
  util::Child sleeper = util::Command("sleep").arg("30").kill_on_drop(util::KillOnDrop::Process).spawn();
  const auto pid = static_cast<std::uint32_t>(sleeper.pid());
  // Reaped as soon as it ends, as a process that is not the daemon's own child would vanish.
  auto status = std::async(std::launch::async, [&sleeper] { return sleeper.wait(); });
  const auto registered = register_run("run-a", daemon_api::protocol::ProcessTarget{pid, 0});
  // run-b points at the test process's own pid and is never stopped; it shows that stopping run-a
  // removes exactly one entry.
  const auto other =
      register_run("run-b", daemon_api::protocol::ProcessTarget{static_cast<std::uint32_t>(::getpid()), 0});

  // By the run's own id.
  EXPECT_TRUE(stop(daemon_api::protocol::StopRun{"run-a"}));
  ASSERT_EQ(status.wait_for(kDeadline), std::future_status::ready);
  // The run's process must have ended by SIGTERM specifically.
  EXPECT_EQ(status.get().signal(), SIGTERM);
  const auto remaining = active_runs();
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0].active_run_id, other.active_run_id);
  const auto saved = persistence::read_json<catalog::ActiveRunRegistry>(paths.runs());
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->get(registered.active_run_id).has_value());

  // run-a is no longer registered, so stopping it again finds nothing.
  EXPECT_FALSE(stop(daemon_api::protocol::StopRun{"run-a"}));
}

TEST_F(StopTest, StoppingARunWhoseTargetIsATerminal) {
  const auto shell = create_terminal();
  const auto registered = register_run("run-t", daemon_api::protocol::RuntimeTarget{shell.runtime_id});

  EXPECT_TRUE(stop(daemon_api::protocol::StopRun{registered.active_run_id}));
  EXPECT_EQ(terminal(shell.runtime_id), nullptr);
  EXPECT_FALSE(descriptor(shell.runtime_id).has_value());
  EXPECT_TRUE(active_runs().empty());
}

// Two sessions whose names share the prefix "zorvane-claude-a" check that the stop picks the exact
// session. Only "zorvane-claude-ab" may survive.
TEST_F(StopTest, ARunOnATmuxWindowIsInterruptedKilledAndDropped) {
  zorvane::test::Multiplexers mux;
  zorvane::test::ScopedEnv env;
  for (const auto& [name, value] : mux.env(std::getenv("PATH"))) env.set(name, value);
  // The window ignores the interrupt, so only the kill after the grace ends it.
  ASSERT_TRUE(mux.tmux({"new-session", "-d", "-s", "zorvane-claude-ab", "-n", "claude", "trap '' INT; sleep 60"}));
  ASSERT_TRUE(mux.tmux({"new-session", "-d", "-s", "zorvane-claude-a", "-n", "claude", "trap '' INT; sleep 60"}));
  const auto registered = register_run(
      "run-m", multiplexer::MultiplexerTarget{multiplexer::TmuxTarget{"zorvane-claude-a", "claude", std::nullopt}});

  EXPECT_TRUE(stop(daemon_api::protocol::StopRun{registered.active_run_id}));
  EXPECT_TRUE(active_runs().empty());
  EXPECT_EQ(mux.sessions(), std::vector<std::string>{"zorvane-claude-ab"});
}

TEST_F(StopTest, ARunThatCannotBeStoppedStaysRegisteredAndEndsTheConnection) {
  zorvane::test::Multiplexers mux;
  zorvane::test::ScopedEnv env;
  for (const auto& [name, value] : mux.env(std::getenv("PATH"))) env.set(name, value);
  // A vaskel agent whose pane id is unknown can be neither interrupted nor closed.
  multiplexer::TerminalStartRequest start;
  start.session = "default";
  start.name = "scout";
  start.kind = "claude";
  start.command_file = dir / "sleeper.sh";
  {
    std::ofstream script(start.command_file);
    script << "#!/bin/sh\nexec sleep 60\n";
  }
  // owner_all makes the script executable, so the multiplexer can run it as the agent's command.
  fs::permissions(start.command_file, fs::perms::owner_all);
  start.cwd = dir.path();
  start.multiplexer = multiplexer::MultiplexerKind::Vaskel;
  auto target = std::get<multiplexer::VaskelTarget>(multiplexer::start_terminal(start).target);
  // Dropping the pane id leaves the stop no way to reach the agent, which is the condition this
  // test needs.
  target.pane_id.reset();
  const auto registered = register_run("run-m", multiplexer::MultiplexerTarget{target});
  const HandlerResult result =
      run(handle_stop(state, daemon_api::protocol::StopRequest{daemon_api::protocol::StopRun{"run-m"}}));
  // A stop that fails ends the connection with the attach hint instead of answering, and the run
  // stays in active_runs.
  EXPECT_TRUE(std::holds_alternative<EndConnection>(result)) << describe(result);
  EXPECT_NE(describe(result).find("vaskel target is still active after stop. Attach with: vaskel agent attach scout"),
            std::string::npos)
      << describe(result);
  ASSERT_EQ(active_runs().size(), 1u);
  EXPECT_EQ(active_runs()[0].active_run_id, registered.active_run_id);
}

}  // namespace
}  // namespace zorvane::daemon::server::test
