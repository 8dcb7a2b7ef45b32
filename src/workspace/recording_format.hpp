#pragma once

// The on-disk form of a workspace recording: `workspace.events.jsonl`, one compact JSON event
// per line, and `workspace-blobs`, each stored content named by its SHA-256 two fan-out folders
// down (ab/cd/abcd...).

#include "json/codec.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::workspace {

inline constexpr std::string_view kEventsFileName = "workspace.events.jsonl";
inline constexpr std::string_view kBlobDirName = "workspace-blobs";
// Contents larger than this are recorded without being stored.
inline constexpr std::uint64_t kMaxBlobBytes = 26'214'400;

// One change of an event. An upsert carries size, mode, mtime_ns and exactly one of sha256 and
// omitted; a delete carries only op and path.
struct WorkspaceChange {
  std::string op;
  std::string path;
  std::string sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mode;
  std::optional<json::Uint128> mtime_ns;
  std::optional<std::string> omitted;
  bool operator==(const WorkspaceChange&) const = default;
  ZORVANE_RECORD(WorkspaceChange, ZORVANE_FIELD(op), ZORVANE_FIELD(path), ZORVANE_FIELD(sha256).omit_default(),
                 ZORVANE_FIELD(size), ZORVANE_FIELD(mode), ZORVANE_FIELD(mtime_ns), ZORVANE_FIELD(omitted))
};

// One line of the event log; `initial` is written only when true.
struct WorkspaceEvent {
  std::string type = "WorkspaceChange";
  double wall_time = 0;
  std::string time;
  std::string agent_id;
  std::string agent_name;
  bool initial = false;
  std::vector<WorkspaceChange> changes;
  ZORVANE_RECORD(WorkspaceEvent, ZORVANE_FIELD(type), ZORVANE_FIELD(wall_time), ZORVANE_FIELD(time),
                 ZORVANE_FIELD(agent_id), ZORVANE_FIELD(agent_name), ZORVANE_FIELD(initial).omit_default(),
                 ZORVANE_FIELD(changes))
};

// What a scan knows of one recorded file.
struct FileState {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  json::Uint128 mtime_ns = 0;
  std::string sha256;  // empty when the content was omitted
  std::optional<std::string> omitted;
  bool operator==(const FileState&) const = default;
};

// Recorded files by relative path ("a/b.txt"), in byte order of the path.
using FileStates = std::map<std::string, FileState>;

// "file exceeds 26214400 bytes"
std::string omitted_reason();

WorkspaceChange upsert_change(const std::string& path, const FileState& state);
WorkspaceChange delete_change(const std::string& path);

// The changes that take `before` to `after`, in path order.
std::vector<WorkspaceChange> diff_states(const FileStates& before, const FileStates& after);

// Where the blob of a digest lies in the store.
std::filesystem::path blob_path(const std::filesystem::path& blob_dir, std::string_view sha256);

// Stores the bytes under their digest unless a regular file is there already: written to a
// temporary file beside the blob (removed again on failure) and renamed into place. Failures are
// not reported (a change may name a blob that is missing); true when the blob is in place.
bool store_blob(const std::filesystem::path& blob_dir, std::string_view sha256, std::string_view bytes);

}  // namespace zorvane::workspace
