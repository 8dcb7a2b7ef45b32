// The vaskel driver against the stand-in vaskel: its command lines, the texts of injected faults,
// existence and stopping.

#include "multiplexer/terminal.hpp"
#include "multiplexer/vaskel.hpp"
#include "test_support/eventually.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/multiplexers.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace zorvane::multiplexer {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using Words = std::vector<std::string>;
using test::eventually;
using test::expect_error;

class VaskelDriver : public testing::Test {
 protected:
  void SetUp() override {
    // mux.env receives the current PATH and returns name/value pairs. Setting them before any
    // start_terminal call means every vaskel process the driver spawns sees them.
    for (const auto& [name, value] : mux.env(std::getenv("PATH"))) env.set(name, value);
    // The script appends one "ran" line to "<script>.out" on each run, which the first test
    // counts. The chmod to 0700 is needed because the request passes the script as a program path.
    command_file = dir / "start.sh";
    // Outlives any test, however slow the machine; the stand-in's panes are killed at the end.
    test::write_file(command_file, "#!/bin/sh\necho ran >> \"$0.out\"\nexec sleep 600\n");
    ::chmod(command_file.c_str(), 0700);
  }

  // Only the session and the kind vary. The name is always scout, so agent names, labels and
  // attach commands all read scout. The env entry A=1 must come back as "--env A=1" in every
  // create call.
  TerminalStartRequest request(const std::string& session, const std::string& kind) const {
    TerminalStartRequest r;
    r.session = session;
    r.name = "scout";
    r.kind = kind;
    r.command_file = command_file;
    r.cwd = dir.path();
    // SetUp makes no logs folder, yet the world test waits for this file to appear.
    r.log_file = dir / "logs" / "world.log";
    r.env = {{"A", "1"}};
    r.multiplexer = MultiplexerKind::Vaskel;
    return r;
  }

  test::Multiplexers mux;
  test::TempDir dir;
  test::ScopedEnv env;
  fs::path command_file;
};

// Three sessions are covered: the default session with no workspace, a named session that joins an
// existing workspace, and a named session that asks for a new one. Only the session prefix and the
// pane move flags differ between them.
TEST_F(VaskelDriver, AnAgentStartsAfterTheServerAndMovesItsPaneWhereTheRequestSays) {
  struct Case {
    std::string session;
    std::optional<std::string> workspace;
    bool new_workspace;
    Words prefix;
    Words move;
  };
  // With no workspace the pane gets a new workspace labelled with the agent. With new_workspace
  // set, the workspace label is the workspace name and the tab label stays scout.
  const std::vector<Case> cases = {
      {"default",
       std::nullopt,
       false,
       {},
       {"--new-workspace", "--label", "scout", "--tab-label", "scout", "--no-focus"}},
      {"s1",
       "run-1",
       false,
       {"--session", "s1"},
       {"--new-tab", "--workspace", "run-1", "--label", "scout", "--no-focus"}},
      {"s2",
       "run-2",
       true,
       {"--session", "s2"},
       {"--new-workspace", "--label", "run-2", "--tab-label", "scout", "--no-focus"}},
  };
  for (const Case& c : cases) {
    // Each case uses its own session, so each starts its own server. Clearing the calls first lets
    // the "server" count be checked per case.
    mux.clear_calls();
    TerminalStartRequest r = request(c.session, "claude");
    r.workspace = c.workspace;
    r.new_workspace = c.new_workspace;
    const StartedTerminal started = start_terminal(r);
    const auto& target = std::get<VaskelTarget>(started.target);
    EXPECT_EQ(target.agent_name, "scout");
    EXPECT_TRUE(target.agent_managed);
    ASSERT_TRUE(target.pane_id);
    // The default session is the one case whose prefix is empty, so its attach command has no
    // --session flag.
    EXPECT_EQ(started.attach_command, c.session == "default" ? "vaskel agent attach scout"
                                                             : "vaskel --session " + c.session + " agent attach scout");
    // Every expected call carries the session prefix ahead of its subcommand words.
    auto with = [&](Words words) {
      words.insert(words.begin(), c.prefix.begin(), c.prefix.end());
      return words;
    };
    Words move = {"pane", "move", *target.pane_id};
    move.insert(move.end(), c.move.begin(), c.move.end());
    // The server's own start and the readiness checks come first, in an order of their making.
    Calls calls = mux.vaskel_calls();
    // The first call must be a status check, and the server must be started exactly once. The
    // readiness checks repeat an unpredictable number of times, so all of them are erased before
    // the order of the rest is compared.
    EXPECT_EQ(calls.front(), with({"status", "server"}));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), with({"server"})), 1);
    std::erase_if(calls, [&](const Words& call) {
      return call == with({"status", "server"}) || call == with({"server"});
    });
    // After the server calls, the order is start, then move the returned pane, then get.
    // VASKEL_AGENT=claude comes before the request's own env entries.
    EXPECT_EQ(calls, (Calls{with({"agent", "start", "scout", "--cwd", dir.path().string(), "--no-focus", "--env",
                                  "VASKEL_AGENT=claude", "--env", "A=1", "--", command_file.string()}),
                            with(move), with({"agent", "get", "scout"})}));
    EXPECT_TRUE(exists(started.target));
  }
  // Each of the three cases runs the script once. The panes run it asynchronously, so the three
  // lines are polled for rather than read at once.
  EXPECT_TRUE(eventually([&] { return test::read_file(command_file.string() + ".out") == "ran\nran\nran\n"; }));
}

// A world terminal is not an agent, so it is attached by focusing its pane instead of through
// "agent attach".
TEST_F(VaskelDriver, WorldAndSidecarTerminalsRunInARootPaneTeeingToTheLog) {
  const StartedTerminal started = start_terminal(request("default", "world"));
  const auto& target = std::get<VaskelTarget>(started.target);
  EXPECT_FALSE(target.agent_managed);
  EXPECT_EQ(target.agent_name, "scout");
  EXPECT_EQ(started.attach_command, "vaskel pane focus " + *target.pane_id);
  Calls calls = mux.vaskel_calls();
  std::erase_if(calls, [](const Words& call) { return call == Words{"status", "server"} || call == Words{"server"}; });
  EXPECT_EQ(calls[0], (Words{"workspace", "create", "--cwd", dir.path().string(), "--label", "scout", "--no-focus",
                             "--env", "A=1"}));
  // The pipeline is wrapped in pipefail, so its exit status is the script's rather than tee's.
  // 2>&1 sends stderr to the log as well, and tee -a appends rather than truncating.
  EXPECT_EQ(calls[1], (Words{"pane", "run", *target.pane_id,
                             "set -o pipefail; " + command_file.string() + " 2>&1 | tee -a " +
                                 (dir / "logs" / "world.log").string()}));
  // The script writes only to its .out file and then sleeps, so the log comes into existence but
  // stays empty.
  EXPECT_TRUE(eventually(
      [&] { return fs::exists(dir / "logs" / "world.log") && test::read_file(dir / "logs" / "world.log") == ""; }));
  EXPECT_TRUE(exists(started.target));

  // A sidecar with a workspace gets a new tab in that workspace. The tab create must be the second
  // call after the clear; the first call is left unchecked.
  mux.clear_calls();
  TerminalStartRequest tab = request("default", "sidecar");
  tab.workspace = "run-1";
  start_terminal(tab);
  EXPECT_EQ(mux.vaskel_calls()[1], (Words{"tab", "create", "--workspace", "run-1", "--cwd", dir.path().string(),
                                          "--label", "scout", "--no-focus", "--env", "A=1"}));
}

// Two environment variables choose how the recorded vaskel misbehaves and for which subcommand.
// Each case expects the driver's error text for that fault.
TEST_F(VaskelDriver, InjectedFaultsGiveTheirTexts) {
  struct Case {
    std::string fault;
    std::string fault_for;
    std::string kind;
    std::string error;
  };
  const std::string kNoPane = "vaskel did not return a pane id for scout";
  // Errors are compared by prefix. For example, the junk case's parse message carries parser
  // detail after the colon, and the no-pane text is matched whole.
  const std::vector<Case> cases = {
      {"fail", "agent start", "claude", "vaskel agent start failed: vaskel stand-in failed as asked"},
      {"error-null", "agent start", "claude", "vaskel agent start failed: null"},
      {"junk", "agent start", "claude", "failed to parse vaskel agent start response as JSON: "},
      {"fail", "pane move", "claude", "vaskel stand-in failed as asked"},
      {"error-null", "workspace create", "world", "vaskel workspace create failed: null"},
      {"fail", "tab create", "sidecar", "vaskel tab create failed: vaskel stand-in failed as asked"},
      {"no-pane", "workspace create", "world", kNoPane},
      {"fail", "pane run", "world", "vaskel stand-in failed as asked"},
      {"slow-server", "server", "claude", "vaskel server session 'slow' did not become ready"},
  };
  for (const Case& c : cases) {
    const test::ScopedEnv fault("STANDIN_VASKEL_FAULT", c.fault);
    const test::ScopedEnv fault_for("STANDIN_VASKEL_FAULT_FOR", c.fault_for);
    // The slow-server fault is tied to the session "slow", whose name appears in the expected
    // error.
    TerminalStartRequest r = request(c.fault == "slow-server" ? "slow" : "default", c.kind);
    // A sidecar reaches "tab create" only when a workspace is set.
    if (c.kind == "sidecar") r.workspace = "run-1";
    const std::string error = expect_error<util::Error>([&] { start_terminal(r); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.fault << " " << c.fault_for;
    if (c.fault == "junk") {
      EXPECT_NE(error.find("; output: this is not json\n"), std::string::npos) << error;
    }
  }

  // An agent answer without a pane id is the result as it is: nothing is moved.
  const test::ScopedEnv fault("STANDIN_VASKEL_FAULT", "no-pane");
  const test::ScopedEnv fault_for("STANDIN_VASKEL_FAULT_FOR", "agent start");
  mux.clear_calls();
  // The fault now applies only to "agent start", so the start itself succeeds, just without a pane
  // id.
  const StartedTerminal started = start_terminal(request("default", "claude"));
  EXPECT_EQ(std::get<VaskelTarget>(started.target).pane_id, std::nullopt);
  for (const auto& call : mux.vaskel_calls()) EXPECT_NE(call[0] + call[1], "panemove");
}

TEST_F(VaskelDriver, ExistenceAndStopFollowTheServerAndThePane) {
  const VaskelTarget never{"default", "nobody"};
  // At this point nothing has started a server for the default session.
  EXPECT_FALSE(exists(never)) << "no server";
  const StartedTerminal agent = start_terminal(request("default", "claude"));
  const StartedTerminal world = start_terminal(request("default", "world"));
  EXPECT_TRUE(exists(agent.target));
  EXPECT_TRUE(exists(world.target));
  EXPECT_FALSE(exists(never));
  // An unmanaged target with no pane id is not found, even while the server runs.
  EXPECT_FALSE(exists(VaskelTarget{"default", "world", false}));
  // A tmux target is answered false here.
  EXPECT_FALSE(exists(TmuxTarget{"default", std::nullopt, std::nullopt}));

  // The ten-second grace is an upper bound. The agent's pane gets ctrl+c, and the target must be
  // gone once the call returns.
  EXPECT_NO_THROW(stop_with_grace(agent.target, std::chrono::seconds(10)));
  EXPECT_FALSE(exists(agent.target));
  const Calls calls = mux.vaskel_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      Words{"pane", "send-keys", *std::get<VaskelTarget>(agent.target).pane_id, "ctrl+c"}),
            calls.end());

  // Without a pane id nothing can be interrupted or closed: watched until the grace ends.
  VaskelTarget no_pane = std::get<VaskelTarget>(start_terminal(request("default", "codex")).target);
  // Dropping the pane id leaves the agent running. The 300 ms grace ends with an error that
  // carries the agent's attach command.
  no_pane.pane_id.reset();
  EXPECT_EQ(expect_error<util::Error>([&] { stop_with_grace(no_pane, std::chrono::milliseconds(300)); }),
            "vaskel target is still active after stop. Attach with: vaskel agent attach scout");

  // A zero grace with a failing "pane close" shows that the close error is passed through as
  // vaskel gave it.
  const test::ScopedEnv fault("STANDIN_VASKEL_FAULT", "fail");
  const test::ScopedEnv fault_for("STANDIN_VASKEL_FAULT_FOR", "pane close");
  EXPECT_EQ(expect_error<util::Error>([&] { stop_with_grace(world.target, std::chrono::milliseconds(0)); }),
            "vaskel stand-in failed as asked");
}

// Text goes through "agent send". Enter is then pressed through "pane send-keys" only when a pane
// id is known. A target with neither an agent nor a pane produces no call at all.
TEST_F(VaskelDriver, SendTextTypesThroughTheAgentOrThePaneThenPressesEnter) {
  const StartedTerminal agent = start_terminal(request("default", "claude"));
  const std::string pane = *std::get<VaskelTarget>(agent.target).pane_id;
  mux.clear_calls();
  vaskel::send_text(agent.target, "Begin.");
  VaskelTarget no_pane = std::get<VaskelTarget>(agent.target);
  no_pane.pane_id.reset();
  vaskel::send_text(no_pane, "again");
  vaskel::send_text(VaskelTarget{"default", "plain", false}, "nothing");
  EXPECT_EQ(mux.vaskel_calls(), (Calls{{"agent", "send", "scout", "Begin."},
                                       {"pane", "send-keys", pane, "enter"},
                                       {"agent", "send", "scout", "again"}}));
  // For an agent that was never started, the error is vaskel's own answer.
  EXPECT_EQ(expect_error<util::Error>([&] {
              vaskel::send_text(VaskelTarget{"default", "ghost"}, "x");
            }),
            "no agent named ghost");
}

}  // namespace
}  // namespace zorvane::multiplexer
