/*
 * Drives one world run through the run store's recording calls in the order a real run makes them:
 * create the run, record the world start, connect two agents, refresh them from their folders,
 * ingest replay manifests, add a recording's info and a checkpoint, and record outcomes. The fixed
 * environment makes every timestamp and ID repeatable, so the final run file can be compared byte
 * for byte with a golden file.
 */
#include "run/agent_dir.hpp"
#include "run/agents.hpp"
#include "run/create.hpp"
#include "run/outcome.hpp"
#include "run/recordings.hpp"
#include "run/store.hpp"
#include "run_test_support.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace zorvane::run {
namespace {

namespace fs = std::filesystem;

// A whole world run, from creation to its outcome, as the world run and its agents record it.
TEST(RunScenario, WorldRunWithTwoAgents) {
  zorvane::test::TempDir tmp;
  const RunEnvironment env = test::fixed_environment();
  const CreatedRun created = create_run(
      CreateRunOptions{.index = 0, .slug_source = "/worlds/arena", .output_dir = tmp / "run", .group = "nightly"}, env);
  const fs::path& dir = created.run_dir;
  const fs::path& file = created.run_file;
  // The copied agent and record folders supply the files that the refresh and ingest steps read.
  test::copy_fixture("agents", dir / "agents");
  test::copy_fixture("records", dir / "records");

  record_world_started(file,
                       WorldStarted{.source_dir = dir / "world",
                                    .url = "http://127.0.0.1:4100",
                                    .port = 4100,
                                    .pid = 4242,
                                    .record_dir = dir / "records",
                                    .spectator_token = "spectator-token",
                                    .command_file = dir / "world/start.sh",
                                    .log_file = dir / "world.log",
                                    .command = {"node", "server.js", "--port", "4100"},
                                    .replay_command = {"node", "replay.js"}},
                       env);

  // Both agents share the world URLs and differ in id and backend, so the golden file shows how
  // each backend is recorded.
  for (const auto& [id, backend] : {std::pair{"alpha", "claude"}, std::pair{"beta", "codex"}}) {
    record_agent_connected_with_workspace(file,
                                          ConnectedAgent{.id = id,
                                                         .name = id,
                                                         .run_name = std::string(id) + "-run",
                                                         .backend = backend,
                                                         .model = "model-1",
                                                         .dir = dir / "agents" / id,
                                                         .world_session = std::string("ws-") + id,
                                                         .world_agent_id = std::string("w-") + id,
                                                         .base_url = "http://127.0.0.1:4100",
                                                         .internal_base_url = "http://10.0.0.1:4100"},
                                          dir / "agents" / id / "workspace");
  }
  record_agent_status(file, "beta", "stopped");
  refresh_agent_from_dir(file, dir / "agents/alpha", "alpha", "Alpha", "", "", "model-2");
  refresh_agent_from_dir(file, dir / "agents/beta", "beta", "", "", "", "");

  record_outcome(file, "complete", "2026-12-12T08:00:00+00:00");
  // Two manifests are ingested. The second call still counts two but must leave the file byte for
  // byte unchanged, so ingesting again adds no duplicates.
  EXPECT_EQ(ingest_replay_manifests(file), 2u);
  const std::string once = test::file_text(file);
  EXPECT_EQ(ingest_replay_manifests(file), 2u);
  EXPECT_EQ(test::file_text(file), once) << "a second ingest changes nothing";

  record_recording_info(file, dir / "records/a.h5", RunRecordingInfo{100, 600, 30, 20000});
  record_checkpoint(file, dir / "checkpoints/tick-600.bin", "zorvane-snapshot", 600, 20.0, env);
  // This second terminal outcome comes after the run already ended as complete.
  record_outcome(file, "stopped", "2026-12-12T08:00:05.5+00:00");

  const ZorvaneRun run = load(file);
  EXPECT_EQ(run.outcome, "complete") << "a late stop keeps the earlier outcome";
  // The golden comparison also fixes the order and form of everything recorded above.
  test::expect_golden(file, "scenario_run.json");
}

}  // namespace
}  // namespace zorvane::run
