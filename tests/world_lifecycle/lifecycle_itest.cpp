/*
 * Tests a world's lifecycle: the environment and command file built from a WorldCommand, preparing
 * and starting a world as a child process with a log, registering runs through a fake daemon
 * registrar, stopping with a grace period, log capping, a private /dev/shm, ingesting replay
 * manifests and connecting agents to a demo world. The Lifecycle fixture sets ZORVANE_HOME to a
 * temporary folder and builds start options with a run folder and port 8123; tests check outcomes
 * through run::load on run.json, the log file and the registrar's calls.
 */
#include "run/store.hpp"
#include "test_support/build_paths.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/sockets.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/signal.hpp"
#include "world/client.hpp"
#include "world_lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace zorvane::world_lifecycle {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;
using zorvane::test::read_file;
using zorvane::test::write_file;

// Notes registrations instead of talking to a daemon; `refuse` makes registering fail.
class FakeRegistrar : public daemon_api::client::RunRegistrar {
 public:
  // Each connection holds a reference to its registrar, so its register and unregister calls land
  // in the owner's list; a connection must not outlive the registrar.
  class Connection : public daemon_api::client::DaemonRunConnection {
   public:
    explicit Connection(FakeRegistrar& owner) : owner_(owner) {}
    daemon_api::protocol::ListRunsResponse list_runs() override { return {}; }
    daemon_api::protocol::RunResponse register_run(daemon_api::protocol::RegisterRunRequest request) override {
      // The refusal throws before anything is noted, so a refused start leaves calls empty.
      if (owner_.refuse) throw util::Error("daemon said no");
      owner_.calls.push_back("register " + request.id);
      return {};
    }
    daemon_api::protocol::UnregisterRunResponse unregister_run(
        daemon_api::protocol::UnregisterRunRequest request) override {
      owner_.calls.push_back("unregister " + request.run_id);
      return {};
    }

   private:
    FakeRegistrar& owner_;
  };
  // Both ways of connecting hand back a new connection tied to this registrar, so tests see calls
  // from either path.
  std::unique_ptr<daemon_api::client::DaemonRunConnection> connect_or_start() override {
    return std::make_unique<Connection>(*this);
  }
  std::unique_ptr<daemon_api::client::DaemonRunConnection> connect() override {
    return std::make_unique<Connection>(*this);
  }

  bool refuse = false;
  std::vector<std::string> calls;
};

WorldCommand example_command() {
  WorldCommand command;
  command.cwd = "/w";
  command.command = {"./serve", "--fast"};
  command.base_path = "/";
  command.port = 8080;
  return command;
}

TEST(WorldCommandEnv, FixedVariablesThenOptionalOnesThenExtras) {
  WorldCommand command = example_command();
  // Four variables are always set, with the record flag written as "false" or "true".
  EXPECT_EQ(
      command.env(),
      (world::EnvList{
          {"WORLD_HOST", "127.0.0.1"}, {"WORLD_PORT", "8080"}, {"WORLD_BASE_PATH", "/"}, {"WORLD_RECORD", "false"}}));
  command.record = true;
  command.record_dir = "/r";
  command.resume_path = "/snap";
  command.operator_token = "op";
  command.spectator_token = "spec";
  // extra_env is appended after the others even when a name repeats, so WORLD_PORT appears twice
  // with the extra one last.
  command.extra_env = {{"WORLD_PORT", "1"}};
  EXPECT_EQ(command.env(), (world::EnvList{{"WORLD_HOST", "127.0.0.1"},
                                           {"WORLD_PORT", "8080"},
                                           {"WORLD_BASE_PATH", "/"},
                                           {"WORLD_RECORD", "true"},
                                           {"WORLD_RECORD_DIR", "/r"},
                                           {"WORLD_RESUME_PATH", "/snap"},
                                           {"WORLD_OPERATOR_TOKEN", "op"},
                                           {"WORLD_SPECTATOR_TOKEN", "spec"},
                                           {"WORLD_PORT", "1"}}));
}

TEST(CommandFile, ThreeLinesPrivateToTheOwner) {
  zorvane::test::TempDir temp;
  const fs::path file = temp / "run/runtime/world.sh";
  write_world_command_file(file, example_command(), std::nullopt);
  // The file is a strict bash script that changes to cwd and execs env with each variable and
  // argument single-quoted.
  EXPECT_EQ(read_file(file),
            "#!/usr/bin/env bash\nset -euo pipefail\n"
            "cd '/w' && exec env WORLD_HOST='127.0.0.1' WORLD_PORT='8080' WORLD_BASE_PATH='/' WORLD_RECORD='false' "
            "'./serve' '--fast'\n");
  // Both the script and its folder must be readable, writable and executable only by the owner.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  WorldCommand single = example_command();
  single.command = {"./serve"};
  single.shm_dir = "/s";
  write_world_command_file(file, single, fs::path("/l/world.log"));
  // With shm_dir set, the command runs in a new mount namespace mapped to root with the folder
  // bound over /dev/shm; nested inside sh -c, each inner quote becomes '\''. With a log path,
  // output goes through capped_log_writer and is appended to the log.
  EXPECT_EQ(read_file(file),
            "#!/usr/bin/env bash\nset -euo pipefail\n"
            "cd '/w' && exec unshare --mount --map-root-user -- sh -c 'mount --bind '\\''/s'\\'' /dev/shm && exec env "
            "WORLD_HOST='\\''127.0.0.1'\\'' WORLD_PORT='\\''8080'\\'' WORLD_BASE_PATH='\\''/'\\'' "
            "WORLD_RECORD='\\''false'\\'' '\\''./serve'\\'' ' > >({ " +
                capped_log_writer(kWorldLogLimit) + "; } >> '/l/world.log') 2>&1\n");

  single.command = {" "};
  // An executable that is only a space is refused with the config key it came from.
  EXPECT_EQ(expect_error<util::Error>([&] { write_world_command_file(file, single, std::nullopt); }),
            "world.toml [run].command[0] must be a non-empty executable");
}

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() {
    env_.set("ZORVANE_HOME", (temp_ / "home").string());
    fs::create_directories(temp_ / "world");
  }
  WorldStartOptions options(std::vector<std::string> command) {
    WorldStartOptions out;
    out.command = std::move(command);
    out.world_dir = temp_ / "world";
    out.run_dir = temp_ / "run";
    out.port = 8123;
    return out;
  }
  zorvane::test::TempDir temp_;
  zorvane::test::ScopedEnv env_;
  FakeRegistrar registrar_;
};

TEST_F(Lifecycle, RecordDirWithoutRecordFailsBeforeAnyRunExists) {
  WorldStartOptions start = options({"true"});
  start.record_dir = temp_ / "rec";
  // The option check fails before the run folder is created.
  EXPECT_EQ(expect_error<util::Error>([&] { prepare_world(start); }), "record_dir requires record=true");
  EXPECT_FALSE(fs::exists(temp_ / "run"));
  start.record = true;
  start.record_dir.reset();
  // Index 4 is the first slot after the four fixed variables; with record on and no folder given,
  // the record folder defaults to the run's recordings folder.
  EXPECT_EQ(prepare_world(start).command.env()[4],
            (std::pair<std::string, std::string>{"WORLD_RECORD_DIR", (temp_ / "run/recordings").string()}));
}

TEST_F(Lifecycle, StartRecordsRegistersAndStopFinishes) {
  // The shell execs sleep, so stopping ends the sleep itself and not just a wrapper shell.
  StartedWorld started = start_world(options({"sh", "-c", "echo out; echo err >&2; exec sleep 30"}), registrar_);
  EXPECT_EQ(started.url, "http://127.0.0.1:8123");
  EXPECT_EQ(registrar_.calls, (std::vector<std::string>{"register " + started.prepared.run_id}));
  const run::ZorvaneRun record = run::load(started.prepared.run_file);
  ASSERT_TRUE(record.world);
  EXPECT_EQ(record.world->pid, static_cast<std::uint32_t>(started.child.pid()));
  // Both stdout and stderr reach the same log.
  EXPECT_TRUE(zorvane::test::eventually([&] { return read_file(started.prepared.log_file) == "out\nerr\n"; }));

  const auto before = std::chrono::steady_clock::now();
  // The brace list passes the run file, the run id, the outcome, the child and a 20 s grace.
  stop_world({started.prepared.run_file, started.prepared.run_id, "stopped", &started.child, std::chrono::seconds(20)},
             registrar_);
  // Returning within 10 s of a 20 s grace shows the stop waits for the exit, not for the whole
  // grace.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "returns once the world exits";
  EXPECT_EQ(run::load(started.prepared.run_file).outcome, "stopped");
  EXPECT_EQ(registrar_.calls.back(), "unregister " + started.prepared.run_id);
}

TEST_F(Lifecycle, GraceEndsInSigkillForAWorldIgnoringSigterm) {
  StartedWorld started =
      start_world(options({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}), registrar_);
  // Waiting for "ready" makes sure the trap is in place before the stop.
  ASSERT_TRUE(zorvane::test::eventually([&] { return read_file(started.prepared.log_file) == "ready\n"; }));
  // Without a run file or id there is nothing to record or unregister; after a 300 ms grace the
  // world must be gone.
  stop_world({std::nullopt, std::nullopt, "stopped", &started.child, std::chrono::milliseconds(300)}, registrar_);
  EXPECT_FALSE(zorvane::util::signal_reaches(started.child.pid()));
}

// A world writing without pause, started here or by its command file: the log keeps the output up
// to its limit and then one line saying the rest was cut, while the world runs on.
TEST_F(Lifecycle, TheLogStopsAtItsLimitWithALineSayingItWasCut) {
  std::string expected;
  while (expected.size() < 4096) expected += "y\n";
  expected += "\n[zorvane: log cut at 4096 bytes; the world's further output was dropped]\n";
  for (const bool by_command_file : {false, true}) {
    SCOPED_TRACE(by_command_file ? "command file" : "started here");
    WorldStartOptions start = options({"yes"});
    start.run_dir = temp_ / (by_command_file ? "run-by-file" : "run-here");
    start.log_limit = 4096;
    start.log_in_command_file = by_command_file;
    std::optional<util::Child> world;
    fs::path log;
    if (by_command_file) {
      const PreparedWorld prepared = prepare_world(start);
      log = prepared.log_file;
      util::Command command("bash");
      // Spawned in its own process group and killed as a group when dropped, so the shell and the
      // yes under it both end.
      command.arg(prepared.command_file.string()).new_process_group().kill_on_drop(util::KillOnDrop::Group);
      world.emplace(command.spawn());
    } else {
      StartedWorld started = start_world(start, registrar_);
      log = started.prepared.log_file;
      world.emplace(std::move(started.child));
    }
    // The command file's shell makes the log once it runs.
    EXPECT_TRUE(zorvane::test::eventually([&] { return fs::exists(log) && read_file(log) == expected; }));
    EXPECT_TRUE(zorvane::util::signal_reaches(world->pid())) << "the world runs on";
    // The world is still writing at this point, so it is ended here, giving it 500 ms.
    world->end_with_group(std::chrono::milliseconds(500));
  }
}

TEST_F(Lifecycle, AFailedRegistrationKillsTheWorldAndFinishesTheRunAsFailed) {
  registrar_.refuse = true;
  // The registrar's own error reaches the caller unchanged.
  EXPECT_EQ(expect_error<util::Error>([&] { start_world(options({"sleep", "30"}), registrar_); }), "daemon said no");
  const run::ZorvaneRun record = run::load(temp_ / "run/run.json");
  // The world was started, so the run is finished as failed and not left open.
  EXPECT_EQ(record.outcome, "failed");
  EXPECT_TRUE(registrar_.calls.empty()) << "nothing to unregister";
}

TEST_F(Lifecycle, ACommandThatCannotStartLeavesTheRunUnfinished) {
  // The spawn error quotes the executable and the OS error text.
  EXPECT_EQ(expect_error<util::Error>([&] { start_world(options({"/no/such/world"}), registrar_); }),
            "failed to start run.command executable '/no/such/world': No such file or directory (os error 2)");
  // An empty outcome means the run record exists but was never finished.
  EXPECT_EQ(run::load(temp_ / "run/run.json").outcome, "");
}

TEST_F(Lifecycle, PrivateShmIsTheRunsOwnFolderInAMountNamespace) {
  WorldStartOptions start = options({"sh", "-c", "echo shared > /dev/shm/probe"});
  start.private_shm = true;
  StartedWorld started = start_world(start, registrar_);
  EXPECT_TRUE(started.child.wait().success()) << read_file(started.prepared.log_file);
  // The write to /dev/shm lands in the run's shm folder and not in the host's /dev/shm.
  EXPECT_EQ(read_file(temp_ / "run/shm/probe"), "shared\n");
  EXPECT_FALSE(fs::exists("/dev/shm/probe"));
}

TEST_F(Lifecycle, FinishIngestsReplayManifests) {
  // The world writes a recording and a replay manifest naming it into its record folder.
  WorldStartOptions start = options({"sh", "-c",
                                     "echo '{}' > \"$WORLD_RECORD_DIR/r.jsonl\"; printf 'version = 1\\nrecording = "
                                     "\"r.jsonl\"\\n' > \"$WORLD_RECORD_DIR/a.replay.toml\""});
  start.record = true;
  start.record_dir = temp_ / "rec";
  fs::create_directories(temp_ / "rec");
  StartedWorld started = start_world(start, registrar_);
  started.child.wait();
  // Called after the world exits, so both files are complete when the manifest is ingested.
  finish_world_run(started.prepared.run_file, std::nullopt, "stopped", registrar_);
  EXPECT_EQ(run::load(started.prepared.run_file).recordings.size(), 1u);
  // A call with no run file, only a run id, must not throw.
  EXPECT_NO_THROW(finish_world_run(std::nullopt, std::string("x"), "stopped", registrar_));
}

TEST_F(Lifecycle, ConnectAgentJoinsAndResumesTheStoredSession) {
  fs::copy(zorvane::test::source_dir() / "tests/world/fixtures/demo", temp_ / "demo", fs::copy_options::recursive);
  WorldStartOptions start = options({"python3", "world.py"});
  start.world_dir = temp_ / "demo";
  start.port = test::free_loopback_port();
  StartedWorld started = start_world(start, registrar_);
  // Health is polled for up to 20 s, and the log is shown if the world never comes up.
  ASSERT_NO_THROW(world::wait_for_health(start.port, "/", std::chrono::seconds(20)))
      << read_file(started.prepared.log_file);

  AgentConnectOptions agent;
  agent.port = start.port;
  agent.agent_name = "Blue Fox";
  agent.run_name = "fox";
  agent.agent_session_dir = temp_ / "agents/fox";
  agent.base_url = "http://base";
  agent.internal_base_url = "http://internal";
  agent.run_file = started.prepared.run_file;
  // The first connect gets a new session from the world and stores it in the agent's session file
  // with a newline.
  const AgentConnection first = connect_agent(agent);
  EXPECT_EQ(first.world_session, "session-Blue Fox");
  EXPECT_EQ(first.world_agent_id, "agent-1");
  EXPECT_EQ(read_file(first.session_file), "session-Blue Fox\n");
  EXPECT_EQ(first.env, (world::EnvList{{"WORLD_BASE_URL", "http://base"},
                                       {"WORLD_INTERNAL_BASE_URL", "http://internal"},
                                       {"WORLD_SESSION_ID", "session-Blue Fox"},
                                       {"WORLD_AGENT_NAME", "Blue Fox"}}));
  // The stored session is trimmed when read, so the next connect resumes "kept-session" and
  // rewrites the file in trimmed form.
  write_file(first.session_file, "  kept-session \n");
  EXPECT_EQ(connect_agent(agent).world_session, "kept-session") << "resumed through X-Session";
  EXPECT_EQ(read_file(first.session_file), "kept-session\n");
  const run::ZorvaneRun record = run::load(started.prepared.run_file);
  // Two connects of the same agent leave one agent entry in the run record.
  ASSERT_EQ(record.agents.size(), 1u);
  EXPECT_EQ(record.agents[0].id, "agent-1");

  stop_world({started.prepared.run_file, started.prepared.run_id, "stopped", &started.child, std::chrono::seconds(3)},
             registrar_);
}

}  // namespace
}  // namespace zorvane::world_lifecycle
