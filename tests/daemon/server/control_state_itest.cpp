// The control snapshot and actions on a daemon state with a registered active run and a
// catalogued run: what reaches the hosted service, and what it is refused.
#include "daemon/server/control_actions.hpp"
#include "daemon/server/control_snapshot.hpp"
#include "run/store.hpp"
#include "run_handlers_fixture.hpp"
#include "util/base64.hpp"

namespace zorvane::daemon::server::test {
namespace {

namespace fs = std::filesystem;

// Builds runs on the fixture's daemon state and drives control actions against it through the
// fixture's run helper.
class ControlStateTest : public RunHandlersFixture {
 protected:
  // A run with a named agent, a file of its own and a credentials file in the agent's home.
  fs::path sandboxed_run(const fs::path& folder, const std::string& id) {
    run::ZorvaneRun record;
    record.id = id;
    record.name = "nightly";
    run::RunAgent agent;
    agent.id = "claude";
    agent.name = "builder";
    record.agents = {agent};
    run::write(folder / "run.json", record);
    zorvane::test::write_file(folder / "notes.md", "notes");
    zorvane::test::write_file(folder / "agents/claude/home/.claude/.credentials.json", "secret");
    return folder / "run.json";
  }

  // Runs execute_control to completion and returns its outcome, which holds either an output or an
  // error text.
  control::ActionOutcome execute(control_plane::ControlAction action) {
    return run(execute_control(state, std::move(action)));
  }
};

TEST_F(ControlStateTest, SnapshotReportsActiveAndCatalogedRunsAndActionsReadOnlyWhatTheyMay) {
  // run-1 is written under runs_dir before open() and is the one catalogued run the snapshot
  // reports. run-2 lives elsewhere and appears only as an active run after registration.
  sandboxed_run(runs_dir / "one", "run-1");
  open();
  const fs::path active = sandboxed_run(dir / "elsewhere", "run-2");
  const daemon_api::protocol::RunDescriptor registered =
      answer<daemon_api::protocol::RunResponse>(run(handle_register_run(state, registration("run-2", active)))).run;

  const control_plane::DaemonSnapshot snapshot = run(control_snapshot(state, "conn-1"));
  EXPECT_EQ(snapshot.connection_id, "conn-1");
  EXPECT_TRUE(snapshot.runtimes.empty());
  ASSERT_EQ(snapshot.active_runs.size(), 1u);
  EXPECT_EQ(snapshot.active_runs[0].active_run_id, registered.active_run_id);
  EXPECT_EQ(snapshot.active_runs[0].name, "nightly");
  ASSERT_EQ(snapshot.active_runs[0].agents.size(), 1u);
  EXPECT_EQ(snapshot.active_runs[0].agents[0].name, "builder");
  ASSERT_EQ(snapshot.runs.size(), 1u);
  EXPECT_EQ(snapshot.runs[0].run_id, "run-1");
  // The catalogued run reaches the hosted service without its local run file path.
  EXPECT_EQ(snapshot.runs[0].run_file, "");
  EXPECT_EQ(snapshot.catalog_revision, service->revision());
  EXPECT_GT(snapshot.observed_at_ms, 0u);

  // notes.md holds 5 bytes, so a 100-byte read from 0 returns all of it with next offset 5 and
  // eof.
  const control::ActionOutcome read =
      execute(control_plane::ReadActiveArtifact{registered.active_run_id, "notes.md", 0, 100});
  ASSERT_FALSE(read.error) << *read.error;
  EXPECT_EQ(read.output,
            control_plane::ControlOutput(control_plane::ArtifactChunk{util::base64_encode("notes"), 5, true}));
  const control::ActionOutcome catalog_read =
      execute(control_plane::ReadArtifact{snapshot.runs[0].catalog_id, "notes.md", 2, 100});
  ASSERT_FALSE(catalog_read.error) << *catalog_read.error;

  // Each refusal is matched as a prefix. ../../outside fails at resolution, before the
  // outside-the-run check, because no such file exists.
  const std::pair<control_plane::ControlAction, std::string> refused[] = {
      {control_plane::ReadActiveArtifact{registered.active_run_id, "agents/claude/home/.claude/.credentials.json", 0,
                                         100},
       "artifact is an agent's private file"},
      {control_plane::ReadArtifact{snapshot.runs[0].catalog_id, "../../outside", 0, 100},
       "failed to resolve artifact: "},
      {control_plane::ReadActiveArtifact{"active:unknown", "notes.md", 0, 100}, "active run is no longer available"},
      {control_plane::ReadActiveAgentSession{registered.active_run_id, "nobody", 0, 10},
       "agent is no longer declared by this run"},
      {control_plane::StopRuntime{"no-such-runtime"}, "runtime was not found"},
  };
  for (const auto& [action, text] : refused) {
    const control::ActionOutcome outcome = execute(action);
    ASSERT_TRUE(outcome.error) << text;
    EXPECT_TRUE(outcome.error->starts_with(text)) << *outcome.error;
    // A refused action returns an error and no output at all.
    EXPECT_FALSE(outcome.output) << text;
  }
  // The agent is declared without transcripts, so its session reads as an empty page rather than
  // an error.
  const control::ActionOutcome page =
      execute(control_plane::ReadActiveAgentSession{registered.active_run_id, "claude", 0, 10});
  ASSERT_FALSE(page.error) << *page.error;
  EXPECT_EQ(page.output, control_plane::ControlOutput(control_plane::AgentSessionPage{"claude", "[]", 0, true}));
}

}  // namespace
}  // namespace zorvane::daemon::server::test
