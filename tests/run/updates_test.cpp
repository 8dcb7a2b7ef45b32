/*
 * Tests for the functions that read run.json, change one part of it and write it back: the
 * outcome, the world section, agent entries, agent directories, replay manifests, recordings and
 * checkpoints. Most tests work in a fresh TempDir, write or copy fixture files, call one update
 * and then either load the file or compare its raw text. Paths under the run file's folder are
 * expected back relative to it, while paths outside it stay absolute. Refused updates must throw
 * util::Error with an exact message and leave the file text unchanged.
 */
#include "run/agent_dir.hpp"
#include "run/agents.hpp"
#include "run/outcome.hpp"
#include "run/recordings.hpp"
#include "run/store.hpp"
#include "run_test_support.hpp"
#include "test_support/expect_error.hpp"
#include "test_support/temp_dir.hpp"
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zorvane::run {
namespace {

namespace fs = std::filesystem;
using zorvane::test::expect_error;
using zorvane::test::TempDir;
using zorvane::test::write_file;

// Builds a WorldStarted whose paths all sit under dir, so the stored source_dir and record_dir
// come back relative to a run.json in dir. The url, pid, token and command fields are set so that
// later checks can show which of them are left out of the file.
WorldStarted world_in(const fs::path& dir) {
  return WorldStarted{.source_dir = dir / "world",
                      .url = "http://127.0.0.1:4100",
                      .port = 4100,
                      .pid = 77,
                      .record_dir = dir / "records",
                      .spectator_token = "tok",
                      .command_file = dir / "world.sh",
                      .log_file = dir / "world.log",
                      .command = {"node", "server.js"},
                      .replay_command = {"node", "replay.js"}};
}

// ---- outcome and world --------------------------------------------------------------------

TEST(RecordOutcome, Precedence) {
  struct Case {
    const char* before;
    const char* outcome;
    const char* after;
  };
  // Each row reads: stored outcome, outcome recorded, outcome expected. For example, "complete"
  // then "stopped" stays "complete", "stopped" then "failed" becomes "failed", and an empty stored
  // outcome takes whatever is recorded.
  const Case cases[] = {
      {"complete", "stopped", "complete"},      {"stopped", "failed", "failed"},   {"", "stopped", "stopped"},
      {"failed", "interrupted", "interrupted"}, {"stopped", "stopped", "stopped"},
  };
  for (const Case& c : cases) {
    // A new TempDir for each row, so every case starts from its own run.json.
    TempDir dir;
    const fs::path file = dir / "run.json";
    ZorvaneRun run;
    run.outcome = c.before;
    write(file, run);
    record_outcome(file, c.outcome, "2026-01-01T00:00:00+00:00");
    const ZorvaneRun after = load(file);
    EXPECT_EQ(after.outcome, c.after) << c.before << " then " << c.outcome;
    // ended_at is written on every call, even when the stored outcome wins, as in the "complete"
    // then "stopped" row.
    EXPECT_EQ(after.ended_at, "2026-01-01T00:00:00+00:00");
    EXPECT_FALSE(after.world) << "no world section is added";
  }
}

// The outcome check is case-sensitive ("Stopped" is refused) and rejects the empty string, and it
// happens before anything is written.
TEST(RecordOutcome, RefusedOutcomesLeaveTheFile) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  write_file(file, "{\"schema_version\":2}");
  for (const char* outcome : {"", "Stopped"}) {
    EXPECT_EQ(expect_error<util::Error>([&] { record_outcome(file, outcome, "t"); }),
              std::string("invalid terminal run outcome '") + outcome + "'");
  }
  // The comparison is on raw text, so a refused outcome may not even reformat the file.
  EXPECT_EQ(test::file_text(file), "{\"schema_version\":2}");
}

TEST(RecordWorldStarted, StoresPathsAndIsReplacedWhole) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  const RunEnvironment env = test::fixed_environment();
  // With the world under dir, source_dir and record_dir are stored relative, and config is derived
  // as source_dir joined with world.toml.
  record_world_started(file, world_in(dir.path()), env);
  ZorvaneRun run = load(file);
  ASSERT_TRUE(run.world);
  EXPECT_EQ(run.world->source_dir, "world");
  EXPECT_EQ(run.world->config, "world/world.toml");
  EXPECT_EQ(run.world->record_dir, "records");
  // started_at comes from env. The second record_world_started call below, with the same env, gets
  // a time one second later.
  EXPECT_EQ(run.world->started_at, "2026-12-12T07:30:25.123+00:00");

  // ended_at on the world section is set together with the run's ended_at when an outcome is
  // recorded.
  record_outcome(file, "complete", "END");
  EXPECT_EQ(load(file).world->ended_at, "END");

  // Paths outside the run folder stay absolute, and port 0 is a real value, not "unset".
  WorldStarted second{.source_dir = "/srv/world", .port = 0, .command_file = "/srv/c", .log_file = "/srv/l"};
  record_world_started(file, second, env);
  run = load(file);
  // The run outcome survives, but the world section is replaced whole: ended_at goes back to empty
  // and pid is gone, because the second WorldStarted had none.
  EXPECT_EQ(run.outcome, "complete");
  EXPECT_EQ(run.world->source_dir, "/srv/world");
  EXPECT_EQ(run.world->config, "/srv/world/world.toml");
  EXPECT_EQ(run.world->started_at, "2026-12-12T07:30:26.123+00:00");
  EXPECT_EQ(run.world->ended_at, "");
  EXPECT_EQ(run.world->pid, std::nullopt);
  const std::string text = test::file_text(file);
  // Port 0 is still written, while each field left unset in the second WorldStarted is left out of
  // the JSON entirely. "command" is quoted so that it does not match "command_file".
  EXPECT_NE(text.find("\"port\": 0"), std::string::npos);
  for (const char* key : {"record_dir", "spectator_token", "pid", "url", "\"command\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

// ---- agent entries ------------------------------------------------------------------------

TEST(UpsertAgent, MatchingRules) {
  // The vector is passed by reference and changed in place. These checks walk through which stored
  // entry an incoming RunAgent updates, and which fields it may overwrite.
  std::vector<RunAgent> agents = {
      RunAgent{.id = "a", .status = "stopped", .dir = "dirs/a", .transcripts = {"t1", "t2"}},
      RunAgent{.id = "b", .model = "m1"}};
  // Same dir, no world identity: the id stays. Status never moves.
  upsert_agent(
      agents,
      RunAgent{.id = "a2", .status = "running", .model = "m2", .dir = "dirs/a", .transcripts = {"t2", "t3", "t3"}});
  EXPECT_EQ(agents[0].id, "a");
  EXPECT_EQ(agents[0].status, "stopped");
  EXPECT_EQ(agents[0].model, "m2");
  // Transcripts are merged, not replaced: stored ones keep their order, and new ones are appended
  // once, even when repeated in the incoming list. {t1,t2} with {t2,t3,t3} gives {t1,t2,t3}.
  EXPECT_EQ(agents[0].transcripts, (std::vector<std::string>{"t1", "t2", "t3"}));
  // Same dir with a world identity: the id follows.
  upsert_agent(agents, RunAgent{.id = "a3", .dir = "dirs/a", .world_agent_id = "w"});
  EXPECT_EQ(agents[0].id, "a3");
  // An empty model never clears; a recording reference is replaced only by one.
  agents[1].workspace_recording = WorkspaceRecordingManifest{"e", "b", "f"};
  // The incoming entry has no model and no workspace recording, so both stored values stay.
  upsert_agent(agents, RunAgent{.id = "b"});
  EXPECT_EQ(agents[1].model, "m1");
  EXPECT_TRUE(agents[1].workspace_recording);
  // The first entry matching by dir wins over a later one matching by id.
  upsert_agent(agents, RunAgent{.id = "b", .name = "n", .dir = "dirs/a"});
  EXPECT_EQ(agents[0].name, "n");
  EXPECT_EQ(agents[1].name, "");
  // No match: appended with its status.
  upsert_agent(agents, RunAgent{.id = "c", .status = "running"});
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[2].status, "running");
  // A nameless entry takes the new id.
  std::vector<RunAgent> nameless = {RunAgent{.id = "", .dir = "d"}};
  upsert_agent(nameless, RunAgent{.id = "x", .dir = "d"});
  EXPECT_EQ(nameless[0].id, "x");
}

TEST(RecordAgent, EventsAndStatus) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  // The run file starts with an empty schema and version 0. Any write stores the schema as
  // "zorvane.run", as checked below.
  write_file(file, R"({"schema":"","schema_version":0,"agents":[{"id":"a"}]})");
  // An events path under the run folder is stored relative. The absolute path outside it, written
  // below, is kept as given.
  record_agent_events(file, "a", dir / "agents/a/events.jsonl");
  record_agent_status(file, "a", "stopped");
  ZorvaneRun run = load(file);
  EXPECT_EQ(run.agents[0].events, "agents/a/events.jsonl");
  EXPECT_EQ(run.agents[0].status, "stopped");
  EXPECT_NE(test::file_text(file).find("\"schema\": \"zorvane.run\""), std::string::npos);
  record_agent_events(file, "a", "/var/log/a.jsonl");
  EXPECT_EQ(load(file).agents[0].events, "/var/log/a.jsonl");

  const std::string before = test::file_text(file);
  // The id lookup is exact: case, a leading space and the empty id all fail. The whole loop must
  // leave the file text as it was.
  for (const char* id : {"A", " a", ""}) {
    EXPECT_EQ(expect_error<util::Error>([&] { record_agent_status(file, id, "x"); }),
              std::string("agent '") + id + "' is not declared in run");
  }
  EXPECT_EQ(test::file_text(file), before);
  // With no run file at all, the error is still "not declared", and the file is not created.
  EXPECT_EQ(expect_error<util::Error>([&] { record_agent_events(dir / "none/run.json", "a", "e"); }),
            "agent 'a' is not declared in run");
  EXPECT_FALSE(fs::exists(dir / "none/run.json"));

  // An empty status removes the "status" key rather than writing an empty string.
  record_agent_status(file, "a", "");
  EXPECT_EQ(test::file_text(file).find("\"status\""), std::string::npos);
}

// ---- agent directories --------------------------------------------------------------------

TEST(AgentFromDir, ReadsTheDirectoryFiles) {
  TempDir dir;
  // The "agents" fixture provides the alpha and beta directories used below.
  test::copy_fixture("agents", dir / "agents");
  // Builds an entry from the files in the agent directory: the world session, the provider session
  // from manifest.json, events.jsonl and the transcripts under runtime/transcripts. All paths come
  // back relative to the run folder.
  const RunAgent alpha =
      agent_from_dir_with_workspace(dir / "run.json", dir / "agents/alpha", dir / "agents/alpha/workspace", "alpha");
  EXPECT_EQ(alpha, (RunAgent{.id = "alpha",
                             .name = "alpha",
                             .dir = "agents/alpha",
                             .workspace = "agents/alpha/workspace",
                             .world_session = "session-alpha",
                             .events = "agents/alpha/events.jsonl",
                             .provider_session = "prov-alpha",
                             .transcripts = {"agents/alpha/runtime/transcripts/A.jsonl",
                                             "agents/alpha/runtime/transcripts/b.jsonl"}}));
  // Beta's fixture has no session files, so both sessions are empty. The workspace outside the run
  // folder stays "/ws".
  const RunAgent beta = agent_from_dir_with_workspace(dir / "run.json", dir / "agents/beta", "/ws", "beta");
  EXPECT_EQ(beta.world_session, "");
  EXPECT_EQ(beta.provider_session, "");
  EXPECT_EQ(beta.workspace, "/ws");

  // A directory with no files still gets an events path of dir/events.jsonl; every other optional
  // field stays empty.
  fs::create_directories(dir / "empty");
  EXPECT_EQ(
      agent_from_dir_with_workspace(dir / "run.json", dir / "empty", dir / "empty/workspace", "e"),
      (RunAgent{
          .id = "e", .name = "e", .dir = "empty", .workspace = "empty/workspace", .events = "empty/events.jsonl"}));
}

TEST(AgentFromDir, ProviderSessionNeedsOneObjectWithAString) {
  TempDir dir;
  // The provider session is read only when manifest.json holds exactly one JSON object whose
  // session_id is a string that is not blank after trimming. " s1 " becomes "s1", while null, a
  // number, a second trailing value, an array or a blank string all give "".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"session_id":" s1 "})", "s1"}, {R"({"session_id":null})", ""}, {R"({"session_id":5})", ""},
      {R"({"session_id":"s"} {})", ""},   {R"(["session_id"])", ""},      {R"({"session_id":"  "})", ""},
  };
  for (const auto& [manifest, session] : cases) {
    // The same manifest.json is overwritten for each case, and the entry is rebuilt from it.
    write_file(dir / "a/manifest.json", manifest);
    EXPECT_EQ(agent_from_dir_with_workspace(dir / "run.json", dir / "a", dir / "w", "a").provider_session, session)
        << manifest;
  }
}

TEST(RecordAgentConnected, IdentityAndStatus) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  test::copy_fixture("agents", dir / "agents");
  // The blank id "  " makes the entry take its id from the name "Alpha". The empty world_session
  // replaces the session the fixture directory holds.
  ConnectedAgent connected{.id = "  ",
                           .name = "Alpha",
                           .backend = "claude",
                           .model = "m",
                           .dir = dir / "agents/alpha",
                           .world_session = "",
                           .world_agent_id = "w-1",
                           .base_url = "http://w"};
  // A new entry is created as "running", and the run file is written even though it did not exist
  // before.
  record_agent_connected_with_workspace(file, connected, dir / "ws");
  ZorvaneRun run = load(file);
  ASSERT_EQ(run.agents.size(), 1u);
  EXPECT_EQ(run.agents[0].id, "Alpha");
  EXPECT_EQ(run.agents[0].status, "running");
  EXPECT_EQ(run.agents[0].world_session, "") << "the caller's world session wins, even empty";

  // After a reconnect the same entry is updated (size stays 1), and its status is not moved back
  // from "stopped".
  record_agent_status(file, "Alpha", "stopped");
  connected.base_url = "http://w2";
  connected.model = "";
  record_agent_connected_with_workspace(file, connected, dir / "ws");
  run = load(file);
  ASSERT_EQ(run.agents.size(), 1u);
  EXPECT_EQ(run.agents[0].status, "stopped");
  EXPECT_EQ(run.agents[0].base_url, "http://w2");
  EXPECT_EQ(run.agents[0].model, "m") << "an empty value keeps the stored one";
}

TEST(RecordAgentWorkspace, CreatesTheRunAndNamesTheEntry) {
  TempDir dir;
  const fs::path file = dir / "new/run.json";
  // Creates the run file and its folder. The events path under the run folder is stored relative,
  // the blobs path outside stays absolute, and the format is filled in. With the blank " "
  // argument, both id and name become "a".
  record_agent_workspace(file, dir / "new/agents/a", "a", " ", "", dir / "new/rec/ws.events.jsonl", "/blobs");
  ZorvaneRun run = load(file);
  ASSERT_EQ(run.agents.size(), 1u);
  EXPECT_EQ(run.agents[0].id, "a");
  EXPECT_EQ(run.agents[0].name, "a");
  EXPECT_EQ(run.agents[0].workspace_recording,
            (WorkspaceRecordingManifest{"rec/ws.events.jsonl", "/blobs", "zorvane-workspace-v1"}));
  EXPECT_EQ(run.schema, "zorvane.run");

  // A different directory matches no entry, so a second one is appended. With an empty third
  // argument the id is stored as the blank " ", and run_name keeps its spaces.
  record_agent_workspace(file, dir / "elsewhere", "", " ", " run ", "e2", "b2");
  run = load(file);
  ASSERT_EQ(run.agents.size(), 2u);
  EXPECT_EQ(run.agents[1].id, " ");
  EXPECT_EQ(run.agents[1].run_name, " run ");
}

TEST(RefreshAgent, KeepsRecordedValuesForEmptyFields) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  test::copy_fixture("agents", dir / "agents");
  // The first call fills in backend and model. The second call passes them empty, which keeps the
  // stored values, while the non-empty name "Beta" replaces the old one.
  refresh_agent_from_dir(file, dir / "agents/beta", "beta", "", "", "codex", "gpt");
  refresh_agent_from_dir(file, dir / "agents/beta", "beta", "Beta", "", "", "");
  const ZorvaneRun run = load(file);
  ASSERT_EQ(run.agents.size(), 1u);
  EXPECT_EQ(run.agents[0].name, "Beta");
  EXPECT_EQ(run.agents[0].model, "gpt");
  EXPECT_EQ(run.agents[0].backend, "codex");
  // The workspace is derived as the agent directory's workspace subfolder, relative to the run
  // file.
  EXPECT_EQ(run.agents[0].workspace, "agents/beta/workspace");
  EXPECT_EQ(run.agents[0].transcripts, (std::vector<std::string>{"agents/beta/runtime/transcripts/one.jsonl"}));
}

// ---- recordings, checkpoints, manifests ---------------------------------------------------

TEST(ReplayManifests, Parsing) {
  // The manifest is TOML. The unknown key x is ignored, not refused.
  const ReplayManifest full = parse_replay_manifest(
      "version = 3\nformat = \"f\"\nrecording = \"r.h5\"\nevents = \"e\"\ncommand = [\"a\", \"b\"]\nx = 1\n");
  EXPECT_EQ(full.version, 3u);
  EXPECT_EQ(full.format, "f");
  EXPECT_EQ(full.recording, "r.h5");
  EXPECT_EQ(full.events, "e");
  EXPECT_EQ(full.command, (std::vector<std::string>{"a", "b"}));

  // Each refused text is paired with the exact error message, with the offending key named in
  // backquotes.
  const std::pair<const char*, const char*> refused[] = {
      {"format = \"f\"\n", "missing field `recording`"},
      {"recording = 5\n", "invalid type: integer, expected a string for key `recording`"},
      {"recording = \"a\"\ncommand = \"x\"\n", "invalid type: string, expected a sequence for key `command`"},
      {"recording = \"a\"\ncommand = [1]\n", "invalid type: integer, expected a string for key `command`"},
      {"recording = \"a\"\nversion = -1\n", "invalid value: integer `-1`, expected u32 for key `version`"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(expect_error<util::Error>([&] { parse_replay_manifest(text); }), message) << text;
  }
  // A duplicate key and a truncated value are also refused; only their message text is left
  // unchecked.
  expect_error<util::Error>([] { parse_replay_manifest("recording = \"a\"\nrecording = \"b\"\n"); });
  expect_error<util::Error>([] { parse_replay_manifest("recording = "); });
}

TEST(IngestReplayManifests, TakesEachManifestOnce) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  test::copy_fixture("records", dir / "records");
  record_world_started(file, world_in(dir.path()), test::fixed_environment());
  // The "records" fixture holds two manifests. The count is the number of manifests found, so it
  // stays 2 on the second call, while the unchanged file text shows that nothing was appended
  // twice.
  EXPECT_EQ(ingest_replay_manifests(file), 2u);
  const std::string first = test::file_text(file);
  EXPECT_EQ(ingest_replay_manifests(file), 2u);
  EXPECT_EQ(test::file_text(file), first);
  const ZorvaneRun run = load(file);
  ASSERT_EQ(run.recordings.size(), 2u);
  // Recording and events paths in a manifest are resolved against the record dir and stored
  // relative to the run folder. A recording taken in this way gets the status "complete".
  EXPECT_EQ(run.recordings[0], (RunRecording{"records/a.h5",
                                             "records/a.events.jsonl",
                                             "zorvane-replay-v1",
                                             "complete",
                                             {"zorvane", "replay", "a.h5"},
                                             std::nullopt}));
  // A manifest with only a recording leaves events unset, the format empty and the command empty.
  EXPECT_EQ(run.recordings[1], (RunRecording{"records/b.h5", std::nullopt, "", "complete", {}, std::nullopt}));
}

TEST(IngestReplayManifests, NothingToTakeIn) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  // With no run file and no world, nothing is found, and no file is created.
  EXPECT_EQ(ingest_replay_manifests(file), 0u);
  EXPECT_FALSE(fs::exists(file));
  WorldStarted world = world_in(dir.path());
  // A record dir that does not exist yields 0 and leaves the run file as it was.
  world.record_dir = dir / "missing";
  record_world_started(file, world);
  const std::string before = test::file_text(file);
  EXPECT_EQ(ingest_replay_manifests(file), 0u);
  EXPECT_EQ(test::file_text(file), before);
}

TEST(IngestReplayManifests, StopsAtTheFirstBadManifest) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  write_file(dir / "records/a.replay.toml", "recording = \"a.h5\"\n");
  // A directory named like a manifest forces a read error partway through the manifests.
  fs::create_directories(dir / "records/b.replay.toml");
  write_file(dir / "records/c.replay.toml", "recording = \"c.h5\"\n");
  record_world_started(file, world_in(dir.path()));
  EXPECT_EQ(expect_error<util::Error>([&] { ingest_replay_manifests(file); }),
            "failed to read replay manifest '" + (dir / "records/b.replay.toml").string() +
                "': Is a directory (os error 21)");
  // Only a.h5 is kept: it was stored before b failed, and c, after b, was never reached.
  ASSERT_EQ(load(file).recordings.size(), 1u);
  EXPECT_EQ(load(file).recordings[0].path, "records/a.h5");

  // b is now a readable file without the required recording field, so the parse error is reported
  // with its path.
  fs::remove(dir / "records/b.replay.toml");
  write_file(dir / "records/b.replay.toml", "format = \"x\"\n");
  EXPECT_EQ(
      expect_error<util::Error>([&] { ingest_replay_manifests(file); }),
      "failed to parse replay manifest '" + (dir / "records/b.replay.toml").string() + "': missing field `recording`");
}

TEST(RecordRecording, DeduplicatesByStoredPathAndSetsInfo) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  // Both calls name the same recording, once absolute under the run folder and once relative. The
  // second call matches the stored path, and the first entry's events and format stay.
  record_recording(file, dir / "rec/a.h5", dir / "rec/a.ev", "fmt", {});
  record_recording(file, "rec/a.h5", std::nullopt, "other", {"x"});
  ZorvaneRun run = load(file);
  ASSERT_EQ(run.recordings.size(), 1u);
  EXPECT_EQ(run.recordings[0], (RunRecording{"rec/a.h5", "rec/a.ev", "fmt", "complete", {}, std::nullopt}));

  // The info lookup normalizes the path in the same way before searching. An unknown path throws
  // and leaves the file text unchanged.
  record_recording_info(file, dir / "rec/a.h5", RunRecordingInfo{10, 20, 30, 40});
  EXPECT_EQ(load(file).recordings[0].info, (RunRecordingInfo{10, 20, 30, 40}));
  const std::string before = test::file_text(file);
  EXPECT_EQ(expect_error<util::Error>([&] { record_recording_info(file, dir / "rec/b.h5", RunRecordingInfo{}); }),
            "recording 'rec/b.h5' is not declared in run file '" + file.string() + "'");
  EXPECT_EQ(test::file_text(file), before);
}

TEST(RecordCheckpoint, KeepsTheFirstEntry) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  const RunEnvironment env = test::fixed_environment();
  // The second call has the same stored path and is ignored, so the first entry's kind, env time
  // and sim_time stay.
  record_checkpoint(file, dir / "cp/1.bin", "snap", std::nullopt, 2.5, env);
  record_checkpoint(file, "cp/1.bin", "other", 9, std::nullopt, env);
  const ZorvaneRun run = load(file);
  ASSERT_EQ(run.checkpoints.size(), 1u);
  EXPECT_EQ(run.checkpoints[0],
            (RunCheckpoint{"cp/1.bin", "snap", "2026-12-12T07:30:25.123+00:00", std::nullopt, 2.5}));
  // sim_time 2.5 is followed by a newline, so it is the last key written. The unset tick is left
  // out entirely.
  EXPECT_NE(test::file_text(file).find("\"sim_time\": 2.5\n"), std::string::npos);
  EXPECT_EQ(test::file_text(file).find("\"tick\""), std::string::npos);
}

}  // namespace
}  // namespace zorvane::run
