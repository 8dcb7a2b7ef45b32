#pragma once

// ControlOutput: the typed result a daemon attaches to a command's answer.
// {"type": <word>, "value": <content>}; a reader takes "value" before "type" just the same.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::control_plane {

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool operator==(const DirectoryEntry&) const = default;
  ZORVANE_RECORD(DirectoryEntry, ZORVANE_FIELD(name), ZORVANE_FIELD(path))
};

// The sub-folders of one folder; `parent` is absent for the file-system root.
struct DirectoryListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<DirectoryEntry> directories;
  bool operator==(const DirectoryListing&) const = default;
  ZORVANE_RECORD(DirectoryListing, ZORVANE_FIELD(path), ZORVANE_FIELD(parent).write_null(), ZORVANE_FIELD(directories))
};

// `workspace_id` is "root:" and the SHA-256 hex digest of `path`.
struct WorkspaceOpened {
  std::string workspace_id;
  std::string path;
  bool operator==(const WorkspaceOpened&) const = default;
  ZORVANE_RECORD(WorkspaceOpened, ZORVANE_FIELD(workspace_id), ZORVANE_FIELD(path))
};

struct ArtifactRevision {
  std::string path;
  std::string revision;
  bool operator==(const ArtifactRevision&) const = default;
  ZORVANE_RECORD(ArtifactRevision, ZORVANE_FIELD(path), ZORVANE_FIELD(revision))
};

// `json` is the run record's compact JSON carried as a string, never a nested object.
struct RunManifest {
  std::string json;
  std::optional<std::string> content_revision;
  std::vector<ArtifactRevision> artifact_revisions;
  bool operator==(const RunManifest&) const = default;
  ZORVANE_RECORD(RunManifest, ZORVANE_FIELD(json), ZORVANE_FIELD(content_revision).defaulted(),
                 ZORVANE_FIELD(artifact_revisions).omit_default())
};

struct ArtifactChunk {
  std::string content_base64;
  std::uint64_t next_offset = 0;
  bool eof = false;
  bool operator==(const ArtifactChunk&) const = default;
  ZORVANE_RECORD(ArtifactChunk, ZORVANE_FIELD(content_base64), ZORVANE_FIELD(next_offset), ZORVANE_FIELD(eof))
};

// `messages_json` is a compact JSON array, as text, of the page's timeline messages.
struct AgentSessionPage {
  std::string agent_id;
  std::string messages_json;
  std::uint32_t next_offset = 0;
  bool eof = false;
  bool operator==(const AgentSessionPage&) const = default;
  ZORVANE_RECORD(AgentSessionPage, ZORVANE_FIELD(agent_id), ZORVANE_FIELD(messages_json), ZORVANE_FIELD(next_offset),
                 ZORVANE_FIELD(eof))
};

struct ControlOutput : std::variant<DirectoryListing, WorkspaceOpened, RunManifest, ArtifactChunk, AgentSessionPage> {
  using variant::variant;
  ZORVANE_NAMED_UNION(ControlOutput, ::zorvane::json::adjacent("type", "value"), "directory", "workspace_opened",
                      "run_manifest", "artifact_chunk", "agent_session_page")
};

std::string encode_output(const ControlOutput& output);
// Throws json::DecodeError.
ControlOutput decode_output(std::string_view text);

// ---- how the daemon fills outputs ----------------------------------------------------------

// Orders entries by the full Unicode lower-case form of their names (compared as UTF-8 bytes),
// then by the names themselves; stable. "b", "A", "a", "B" become "A", "a", "B", "b".
void sort_directory_entries(std::vector<DirectoryEntry>& entries);

// Bytes one artifact read asks for: 0 counts as 1, more than 4 MiB as 4 MiB.
inline constexpr std::uint32_t kMaxArtifactChunk = 4u * 1024 * 1024;
std::uint32_t artifact_read_size(std::uint32_t max_bytes);

// A chunk of `bytes` read at `offset` from a file of `file_size` bytes (its size when opened).
ArtifactChunk make_artifact_chunk(std::uint64_t offset, std::string_view bytes, std::uint64_t file_size);

// Which messages of a timeline of `total` messages a page holds: [start, end).
inline constexpr std::uint32_t kMaxSessionPage = 1000;
struct SessionPageWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t next_offset = 0;
  bool eof = false;
  bool operator==(const SessionPageWindow&) const = default;
};
SessionPageWindow session_page_window(std::size_t total, std::uint32_t offset, std::uint32_t limit);

}  // namespace zorvane::control_plane
