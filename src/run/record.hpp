#pragma once

// The run file record: what `run.json` holds for one run of a world with its agents.
// Keys are written in member order; empty texts, absent optionals and empty lists are left out
// except where a member is marked as always written.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::run {

// The format name a run file carries; also what a missing "schema" key reads as.
inline constexpr std::string_view kRunSchema = "zorvane.run";
inline constexpr std::uint32_t kRunSchemaVersion = 2;

std::string run_schema();

// Where the recording of one agent's workspace lies; all three keys always written and required.
struct WorkspaceRecordingManifest {
  std::string events;
  std::string blobs;
  std::string format;
  bool operator==(const WorkspaceRecordingManifest&) const = default;
  ZORVANE_RECORD(WorkspaceRecordingManifest, ZORVANE_FIELD(events), ZORVANE_FIELD(blobs), ZORVANE_FIELD(format))
};

struct RunWorld {
  std::string source_dir;
  std::string config;
  std::string url;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::string record_dir;
  std::string spectator_token;
  std::string command_file;
  std::string log_file;
  std::vector<std::string> command;
  std::vector<std::string> replay_command;
  std::string started_at;
  std::string ended_at;
  bool operator==(const RunWorld&) const = default;
  ZORVANE_RECORD(RunWorld, ZORVANE_FIELD(source_dir).omit_default(), ZORVANE_FIELD(config).omit_default(),
                 ZORVANE_FIELD(url).omit_default(), ZORVANE_FIELD(port), ZORVANE_FIELD(pid),
                 ZORVANE_FIELD(record_dir).omit_default(), ZORVANE_FIELD(spectator_token).omit_default(),
                 ZORVANE_FIELD(command_file).omit_default(), ZORVANE_FIELD(log_file).omit_default(),
                 ZORVANE_FIELD(command).omit_default(), ZORVANE_FIELD(replay_command).omit_default(),
                 ZORVANE_FIELD(started_at).omit_default(), ZORVANE_FIELD(ended_at).omit_default())
};

struct RunMetrics {
  std::string path;
  std::string name;
  std::string format;
  bool operator==(const RunMetrics&) const = default;
  ZORVANE_RECORD(RunMetrics, ZORVANE_FIELD(path), ZORVANE_FIELD(name).omit_default(),
                 ZORVANE_FIELD(format).omit_default())
};

// Tick summary of a recording; all four keys always written and required.
struct RunRecordingInfo {
  std::uint64_t first_tick = 0;
  std::uint64_t total_ticks = 0;
  std::uint32_t tick_rate = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const RunRecordingInfo&) const = default;
  ZORVANE_RECORD(RunRecordingInfo, ZORVANE_FIELD(first_tick), ZORVANE_FIELD(total_ticks), ZORVANE_FIELD(tick_rate),
                 ZORVANE_FIELD(duration_ms))
};

struct RunRecording {
  std::string path;
  std::optional<std::string> events;
  std::string format;
  std::string status;
  std::vector<std::string> replay_command;
  std::optional<RunRecordingInfo> info;
  bool operator==(const RunRecording&) const = default;
  ZORVANE_RECORD(RunRecording, ZORVANE_FIELD(path), ZORVANE_FIELD(events), ZORVANE_FIELD(format).omit_default(),
                 ZORVANE_FIELD(status).omit_default(), ZORVANE_FIELD(replay_command).omit_default(),
                 ZORVANE_FIELD(info))
};

struct RunCheckpoint {
  std::string path;
  std::string format;
  std::string created_at;
  std::optional<std::uint64_t> tick;
  std::optional<double> sim_time;
  bool operator==(const RunCheckpoint&) const = default;
  ZORVANE_RECORD(RunCheckpoint, ZORVANE_FIELD(path), ZORVANE_FIELD(format).omit_default(),
                 ZORVANE_FIELD(created_at).omit_default(), ZORVANE_FIELD(tick), ZORVANE_FIELD(sim_time))
};

// One agent of a run. Path-valued texts (dir, workspace, events, transcripts) are stored paths.
struct RunAgent {
  std::string id;
  std::string status;
  std::string name;
  std::string run_name;
  std::string backend;
  std::string model;
  std::string dir;
  std::string workspace;
  std::string world_session;
  std::string world_agent_id;
  std::string base_url;
  std::string internal_base_url;
  std::string events;
  std::string provider_session;
  std::vector<std::string> transcripts;
  std::optional<WorkspaceRecordingManifest> workspace_recording;
  bool operator==(const RunAgent&) const = default;
  ZORVANE_RECORD(RunAgent, ZORVANE_FIELD(id), ZORVANE_FIELD(status).omit_default(), ZORVANE_FIELD(name).omit_default(),
                 ZORVANE_FIELD(run_name).omit_default(), ZORVANE_FIELD(backend).omit_default(),
                 ZORVANE_FIELD(model).omit_default(), ZORVANE_FIELD(dir).omit_default(),
                 ZORVANE_FIELD(workspace).omit_default(), ZORVANE_FIELD(world_session).omit_default(),
                 ZORVANE_FIELD(world_agent_id).omit_default(), ZORVANE_FIELD(base_url).omit_default(),
                 ZORVANE_FIELD(internal_base_url).omit_default(), ZORVANE_FIELD(events).omit_default(),
                 ZORVANE_FIELD(provider_session).omit_default(), ZORVANE_FIELD(transcripts).omit_default(),
                 ZORVANE_FIELD(workspace_recording))
};

// A default-constructed record is the fresh run record.
struct ZorvaneRun {
  std::string schema{kRunSchema};
  std::uint32_t schema_version = kRunSchemaVersion;
  std::string id;
  std::string name;
  std::string group;
  std::optional<std::uint32_t> index;
  std::string outcome;
  std::string storage;
  std::string started_at;
  std::string ended_at;
  std::string resume_from;
  std::optional<RunWorld> world;
  std::vector<RunRecording> recordings;
  std::vector<RunCheckpoint> checkpoints;
  std::vector<RunMetrics> metrics;
  std::vector<RunAgent> agents;
  bool operator==(const ZorvaneRun&) const = default;
  ZORVANE_RECORD(ZorvaneRun, ZORVANE_FIELD(schema).defaulted(), ZORVANE_FIELD(schema_version),
                 ZORVANE_FIELD(id).omit_default(), ZORVANE_FIELD(name).omit_default(),
                 ZORVANE_FIELD(group).omit_default(), ZORVANE_FIELD(index), ZORVANE_FIELD(outcome).omit_default(),
                 ZORVANE_FIELD(storage).omit_default(), ZORVANE_FIELD(started_at).omit_default(),
                 ZORVANE_FIELD(ended_at).omit_default(), ZORVANE_FIELD(resume_from).omit_default(),
                 ZORVANE_FIELD(world), ZORVANE_FIELD(recordings).omit_default(),
                 ZORVANE_FIELD(checkpoints).omit_default(), ZORVANE_FIELD(metrics).omit_default(),
                 ZORVANE_FIELD(agents).omit_default())
};

// File form: indented by two spaces per level, ending with the closing brace (no line feed).
std::string encode_file_form(const ZorvaneRun& run);
// Compact form appended to `out`: no white space at all.
void append_compact(std::string& out, const ZorvaneRun& run);
std::string encode_compact(const ZorvaneRun& run);
// Reads a whole document. Throws json::DecodeError ("... at line L column C").
ZorvaneRun decode_run(std::string_view text);

}  // namespace zorvane::run
