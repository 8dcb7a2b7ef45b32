#pragma once

// Agent entries built from the files of an agent directory: world_session.txt, events.jsonl,
// manifest.json ("session_id") and runtime/transcripts/*.jsonl. Missing or unusable files leave
// their fields empty; only loading and writing the run file can fail (util::Error).

#include "run/record.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zorvane::run {

inline constexpr std::string_view kWorkspaceRecordingFormat = "zorvane-workspace-v1";

struct ConnectedAgent {
  std::string id;
  std::string name;
  std::string run_name;
  std::string backend;
  std::string model;
  std::filesystem::path dir;
  std::string world_session;
  std::string world_agent_id;
  std::string base_url;
  std::string internal_base_url;
};

struct RunAgentFields {
  std::string id;
  std::string name;
  std::string run_name;
  std::string backend;
  std::string model;
};

// The `*.jsonl` files of <agent dir>/runtime/transcripts, sorted by name; empty when unlistable.
std::vector<std::filesystem::path> transcript_paths(const std::filesystem::path& agent_dir);

// An entry with id and name `agent_id`, dir, workspace, world_session, events, provider_session
// and transcripts from the directory; paths stored against the run file's directory.
RunAgent agent_from_dir_with_workspace(const std::filesystem::path& run_file, const std::filesystem::path& agent_dir,
                                       const std::filesystem::path& workspace, const std::string& agent_id);

// An agent joined the world or started its session; a new entry is marked "running".
void record_agent_connected_with_workspace(const std::filesystem::path& run_file, const ConnectedAgent& agent,
                                           const std::filesystem::path& workspace);

// An agent's workspace recorder started: the entry gets the recording's location.
void record_agent_workspace(const std::filesystem::path& run_file, const std::filesystem::path& agent_dir,
                            const std::string& agent_id, const std::string& name, const std::string& run_name,
                            const std::filesystem::path& workspace_events,
                            const std::filesystem::path& workspace_blobs);

// Brings the entry up to date from the directory, with <agent dir>/workspace as the workspace.
void refresh_agent_from_dir(const std::filesystem::path& run_file, const std::filesystem::path& agent_dir,
                            const std::string& id, const std::string& name, const std::string& run_name,
                            const std::string& backend, const std::string& model);

void refresh_agent_from_dir_with_workspace(const std::filesystem::path& run_file,
                                           const std::filesystem::path& agent_dir,
                                           const std::filesystem::path& workspace, const RunAgentFields& fields);

}  // namespace zorvane::run
