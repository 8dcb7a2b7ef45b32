// The daemon's report to the hosted service: what each list takes from its source, and what it
// leaves out (unqualified run files, blank fields, other machines' runs, local paths).
#include "daemon/server/control_actions.hpp"
#include "daemon/server/control_snapshot.hpp"
#include "run/store.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::daemon::server {
namespace {

namespace fs = std::filesystem;

// Every summary starts from this one registration, so entries that fall back to it compare equal
// to a single expected value.
daemon_api::protocol::RunDescriptor descriptor(const fs::path& run_file) {
  daemon_api::protocol::RunDescriptor run;
  run.active_run_id = "active:1";
  run.id = "registered-id";
  run.run_file = run_file.string();
  run.parent_active_run_id = "active:0";
  return run;
}

// A field made only of spaces is dropped (group, the agent's run_name), but a field with text
// keeps its spaces untrimmed. The agent id " " is kept as given.
TEST(ActiveRunSummaries, TakeQualifiedRunFilesAndDropBlankFields) {
  test::TempDir dir;
  run::ZorvaneRun full;
  full.id = "file-id";
  full.name = " spaced ";
  full.group = "   ";
  full.started_at = "2026-01-01T00:00:00Z";
  run::RunAgent named;
  named.id = "a1";
  named.name = "Ada";
  named.status = "running";
  run::RunAgent bare;
  bare.id = " ";
  bare.run_name = "  ";
  full.agents = {named, bare};
  run::write(dir / "full/run.json", full);

  // A different schema, a blank id and unparsable JSON each make the run file unqualified, like
  // the missing gone/run.json.
  run::ZorvaneRun foreign = full;
  foreign.schema = "other.run";
  run::write(dir / "foreign/run.json", foreign);
  run::ZorvaneRun blank_id = full;
  blank_id.id = "  ";
  run::write(dir / "blank/run.json", blank_id);
  test::write_file(dir / "broken/run.json", "{");

  const std::vector<control_plane::ActiveRunSummary> summaries = active_run_summaries({
      descriptor(dir / "full/run.json"),
      descriptor(dir / "gone/run.json"),
      descriptor(dir / "foreign/run.json"),
      descriptor(dir / "blank/run.json"),
      descriptor(dir / "broken/run.json"),
  });
  // There is one summary per descriptor, in input order: an unusable run file loses its details
  // but never its entry.
  ASSERT_EQ(summaries.size(), 5u);
  control_plane::ActiveRunSummary expected;
  expected.active_run_id = "active:1";
  // run_id comes from the registration (registered-id), never from the file's own id.
  expected.run_id = "registered-id";
  expected.parent_active_run_id = "active:0";
  control_plane::ActiveRunSummary filled = expected;
  filled.name = " spaced ";
  filled.started_at = "2026-01-01T00:00:00Z";
  filled.agents = {{"a1", "Ada", std::nullopt, "running"}, {" ", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(summaries[0], filled);
  // Gone, another product's schema, a blank id, unreadable: the registration alone.
  for (std::size_t i = 1; i < summaries.size(); ++i) EXPECT_EQ(summaries[i], expected) << i;
}

// Only runs whose source_id equals the given local source are kept, in snapshot order. remote is
// dropped, leaving cat-1 then cat-3.
TEST(LocalRunSummaries, KeepThisMachinesRunsWithoutPathsInOrder) {
  run_catalog::CatalogSnapshot snapshot;
  run_catalog::RunSummary local;
  local.catalog_id = "cat-1";
  local.source_id = "local";
  local.run_file = "/home/u/runs/r1/run.json";
  local.run_id = "r1";
  local.name = "first";
  local.outcome = "success";
  local.activity = vocabulary::RunActivity::Running;
  local.root_path = "/home/u/runs";
  run_catalog::RunSummary remote = local;
  remote.catalog_id = "cat-2";
  remote.source_id = "connection:desk";
  run_catalog::RunSummary rootless = local;
  rootless.catalog_id = "cat-3";
  rootless.run_id = "r3";
  rootless.root_path.reset();
  snapshot.runs = {local, remote, rootless};

  const std::vector<control_plane::CatalogRunSummary> runs = local_run_summaries(snapshot, "local");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, "r1");
  EXPECT_EQ(runs[0].catalog_id, "cat-1");
  EXPECT_EQ(runs[0].run_id, "r1");
  EXPECT_EQ(runs[0].name, "first");
  EXPECT_EQ(runs[0].outcome, "success");
  EXPECT_EQ(runs[0].activity, vocabulary::RunActivity::Running);
  // The workspace id is derived from root_path, so a run without a root gets none. Neither run
  // exposes run_file.
  EXPECT_EQ(runs[0].workspace_id, workspace_id_for_root("/home/u/runs"));
  EXPECT_EQ(runs[0].run_file, "");
  EXPECT_EQ(runs[1].catalog_id, "cat-3");
  EXPECT_EQ(runs[1].workspace_id, std::nullopt);
  EXPECT_EQ(runs[1].run_file, "");
}

// kind is left unset on the descriptor yet expected as Terminal. terminal_title is the one field
// the summary omits.
TEST(RuntimeSummary, ReportsTheDescriptorWithoutItsTerminalTitle) {
  daemon_api::protocol::RuntimeDescriptor terminal;
  terminal.runtime_id = "t1";
  terminal.title = "shell";
  terminal.terminal_title = "vim secret.txt";
  terminal.cwd = "/work";
  terminal.state = vocabulary::RuntimeState::Running;
  control_plane::RuntimeSummary expected{
      "t1", "shell", vocabulary::RuntimeKind::Terminal, vocabulary::RuntimeState::Running, "/work", std::nullopt};
  EXPECT_EQ(runtime_summary(terminal), expected);

  daemon_api::protocol::RuntimeDescriptor agent = terminal;
  agent.kind = vocabulary::RuntimeKind::Agent;
  // The agent's provider and session id are carried across into the summary's agent field.
  agent.agent = daemon_api::protocol::RuntimeAgent{};
  agent.agent->provider = "claude";
  agent.agent->session_id = "s1";
  expected.kind = vocabulary::RuntimeKind::Agent;
  expected.agent = control_plane::AgentSummary{"claude", "s1"};
  EXPECT_EQ(runtime_summary(agent), expected);
}

}  // namespace
}  // namespace zorvane::daemon::server
