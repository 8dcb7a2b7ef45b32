#pragma once

// What the hosted control service may read of this machine through the control link: the
// sub-folders of a folder, a run's manifest, a byte range of a file inside a run's folder, and
// the workspace id of a root. Each gives its output or throws util::Error with the text that the
// command result carries. None changes any file.

#include "async/asio.hpp"
#include "control_plane/output.hpp"
#include "daemon/control/link.hpp"
#include "daemon/server/state.hpp"
#include "util/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon::server {

// The folder (HOME when absent or blank), resolved, with its sub-folders (not links to
// folders) sorted by lower-cased name. Throws "user home directory is unavailable",
// "failed to open '{}': {}", "'{}' is not a directory", "failed to read '{}': {}".
control_plane::DirectoryListing browse_directory(const std::optional<std::string>& path);

// The run record as compact JSON with its content and artifact revisions. Throws the run
// loader's texts or "failed to encode run manifest: {}".
control_plane::RunManifest resolve_run_output(const std::filesystem::path& run_file);

// Up to `max_bytes` (1 to 4 MiB) at `offset` of a file inside the run's folder, one read.
// Throws open_controlled_artifact's texts, "failed to open '{}': {}", "failed to inspect '{}': {}",
// "artifact offset is past the end of the file", "failed to seek '{}': {}", "failed to read '{}': {}".
control_plane::ArtifactChunk read_artifact_output(const std::filesystem::path& run_file, std::string_view path,
                                                  std::uint64_t offset, std::uint32_t max_bytes);

// A page of the agent's session timeline: the messages of all its transcripts (each through
// open_controlled_artifact), placed on the run's first recording's ticks (30 per second from 0
// without one), sorted stably by time, from `offset`, at most `limit` (1 to 1000). Throws the run
// loader's texts, "agent is no longer declared by this run", open_controlled_artifact's texts,
// the timeline reader's texts, "failed to encode agent session: {}".
control_plane::AgentSessionPage read_agent_session_output(const std::filesystem::path& run_file,
                                                          const std::string& agent_id, std::uint32_t offset,
                                                          std::uint32_t limit);

// The canonical regular file `path` names inside the run's folder. Agent homes
// (agents/<name>/home, agents/<name>/sandbox-home, at any depth below them) and credential files
// are never served, whatever path or link reaches them. Throws "failed to resolve run
// directory: {}", "artifact path must be relative to the run", "failed to resolve artifact: {}",
// "artifact is outside the run or is not a file", "artifact is an agent's private file".
std::filesystem::path controlled_artifact_path(const std::filesystem::path& run_file, std::string_view path);

// controlled_artifact_path's file, opened once for reading (no link followed there, no wait on a
// FIFO) and checked on the descriptor: still that regular file. Throws its texts, "failed to open
// '{}': {}", "failed to inspect '{}': {}", "artifact is outside the run or is not a file".
struct ControlledArtifact {
  util::UniqueFd fd;
  std::filesystem::path path;
};
ControlledArtifact open_controlled_artifact(const std::filesystem::path& run_file, std::string_view path);

// "root:" and the SHA-256 hex of the path's bytes, as given.
std::string workspace_id_for_root(std::string_view root);

// The run file of a registered active run. Throws "active run is no longer available".
async::Task<std::filesystem::path> controlled_active_run_file(SharedState state, std::string active_run_id);

// One action of the hosted service, carried out: its output, or its error text. Never throws.
async::Task<control::ActionOutcome> execute_control(SharedState state, control_plane::ControlAction action);

}  // namespace zorvane::daemon::server
