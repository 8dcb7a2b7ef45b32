#pragma once

// ControlAction: one command of the hosted control service to a machine's daemon.
// One JSON object: "action" holds the variant's word, the variant's fields follow in order.
// The object is read whole before the variant is built: the tag may stand anywhere, members
// that are not fields of the variant are ignored, and errors found while building the variant
// (missing, duplicate or ill-typed fields) carry no position of their own.

#include "json/codec.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::control_plane {

struct Refresh {
  bool operator==(const Refresh&) const = default;
  ZORVANE_UNIT()
};

struct StopRuntime {
  std::string runtime_id;
  bool operator==(const StopRuntime&) const = default;
  ZORVANE_RECORD(StopRuntime, ZORVANE_FIELD(runtime_id))
};

// The daemon takes `run_id` as an active run id first, then as a run id.
struct StopRun {
  std::string run_id;
  bool operator==(const StopRun&) const = default;
  ZORVANE_RECORD(StopRun, ZORVANE_FIELD(run_id))
};

// Absent, empty and blank paths all stand for the user's home directory.
struct BrowseDirectory {
  std::optional<std::string> path;
  bool operator==(const BrowseDirectory&) const = default;
  ZORVANE_RECORD(BrowseDirectory, ZORVANE_FIELD(path).write_null())
};

struct AddRunRoot {
  std::string path;
  bool operator==(const AddRunRoot&) const = default;
  ZORVANE_RECORD(AddRunRoot, ZORVANE_FIELD(path))
};

struct ResolveRun {
  std::string catalog_id;
  bool operator==(const ResolveRun&) const = default;
  ZORVANE_RECORD(ResolveRun, ZORVANE_FIELD(catalog_id))
};

struct ResolveActiveRun {
  std::string active_run_id;
  bool operator==(const ResolveActiveRun&) const = default;
  ZORVANE_RECORD(ResolveActiveRun, ZORVANE_FIELD(active_run_id))
};

// `path` is relative to the directory of the run's run.json; `offset` counts bytes.
struct ReadArtifact {
  std::string catalog_id;
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t max_bytes = 0;
  bool operator==(const ReadArtifact&) const = default;
  ZORVANE_RECORD(ReadArtifact, ZORVANE_FIELD(catalog_id), ZORVANE_FIELD(path), ZORVANE_FIELD(offset),
                 ZORVANE_FIELD(max_bytes))
};

struct ReadActiveArtifact {
  std::string active_run_id;
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t max_bytes = 0;
  bool operator==(const ReadActiveArtifact&) const = default;
  ZORVANE_RECORD(ReadActiveArtifact, ZORVANE_FIELD(active_run_id), ZORVANE_FIELD(path), ZORVANE_FIELD(offset),
                 ZORVANE_FIELD(max_bytes))
};

// `offset` counts messages of the agent's timeline.
struct ReadAgentSession {
  std::string catalog_id;
  std::string agent_id;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  bool operator==(const ReadAgentSession&) const = default;
  ZORVANE_RECORD(ReadAgentSession, ZORVANE_FIELD(catalog_id), ZORVANE_FIELD(agent_id), ZORVANE_FIELD(offset),
                 ZORVANE_FIELD(limit))
};

struct ReadActiveAgentSession {
  std::string active_run_id;
  std::string agent_id;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  bool operator==(const ReadActiveAgentSession&) const = default;
  ZORVANE_RECORD(ReadActiveAgentSession, ZORVANE_FIELD(active_run_id), ZORVANE_FIELD(agent_id), ZORVANE_FIELD(offset),
                 ZORVANE_FIELD(limit))
};

struct ControlAction
    : std::variant<Refresh, StopRuntime, StopRun, BrowseDirectory, AddRunRoot, ResolveRun, ResolveActiveRun,
                   ReadArtifact, ReadActiveArtifact, ReadAgentSession, ReadActiveAgentSession> {
  using variant::variant;
  ZORVANE_NAMED_UNION(ControlAction, ::zorvane::json::internal("action").held_members(), "refresh", "stop_runtime",
                      "stop_run", "browse_directory", "add_run_root", "resolve_run", "resolve_active_run",
                      "read_artifact", "read_active_artifact", "read_agent_session", "read_active_agent_session")
};

// Compact JSON, no line feed. Cannot fail.
std::string encode_action(const ControlAction& action);

// Reads one whole document (only white space may follow). Throws json::DecodeError.
ControlAction decode_action(std::string_view text);

// Reads an action from members that were parsed already; failures carry no position.
ControlAction decode_action_value(const nlohmann::json& value);

}  // namespace zorvane::control_plane
