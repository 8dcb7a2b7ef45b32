#pragma once

// The records that name a structured session and its worker process: the launch spec
// the worker reads on its standard input, the owner it watches, and the worker.json with which a
// ready worker announces itself.
//
// Reading: keys in any order, unknown keys ignored, a key given twice or of the wrong type fails
// the whole record. Writing: every key in declaration order, absent optionals as null; a path
// that is not UTF-8 fails with "path contains invalid UTF-8 characters".

#include "json/record.hpp"
#include "vocabulary/provider_command.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::agent_runtime {

// A process together with its start time in clock ticks, so that it can be recognised again
// after its pid may have been reused. Compact JSON {"pid", "start_ticks"}.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
  bool operator==(const ProcessIdentity&) const = default;
  ZORVANE_RECORD(ProcessIdentity, ZORVANE_FIELD(pid), ZORVANE_FIELD(start_ticks).write_null())
};

// The launch spec of one session. One session id names the launch spec, the
// daemon's runtime, the agent in its run and the worker's --session-id.
struct AgentRuntimeSpec {
  std::string session_id;
  // The provider's name as the provider registry knows it ("claude").
  std::string provider;
  std::filesystem::path agent_dir;
  std::filesystem::path workspace_dir;
  // Holds worker.json and live-events.jsonl.
  std::filesystem::path runtime_dir;
  std::filesystem::path manifest_file;
  std::filesystem::path provider_home_dir;
  // Whether the worker records the workspace while the session lasts.
  bool record_workspace = false;
  vocabulary::ProviderCommand command;
  // Removed from the provider program's environment.
  std::vector<std::string> unset_env;
  // When present the worker ends the session once this process is gone.
  std::optional<ProcessIdentity> owner;
  bool operator==(const AgentRuntimeSpec&) const = default;
  ZORVANE_RECORD(AgentRuntimeSpec, ZORVANE_FIELD(session_id), ZORVANE_FIELD(provider), ZORVANE_FIELD(agent_dir),
                 ZORVANE_FIELD(workspace_dir), ZORVANE_FIELD(runtime_dir), ZORVANE_FIELD(manifest_file),
                 ZORVANE_FIELD(provider_home_dir), ZORVANE_FIELD(record_workspace), ZORVANE_FIELD(command),
                 ZORVANE_FIELD(unset_env).defaulted(), ZORVANE_FIELD(owner).write_null())
};

// The worker socket protocol this build speaks and expects in worker.json.
inline constexpr std::uint32_t kWorkerProtocolVersion = 2;

// worker.json: written pretty by a worker once its provider is ready; read by the launcher and by
// a stop to find and verify the process they may signal.
struct WorkerMetadata {
  std::uint32_t protocol_version = 0;
  std::uint32_t pid = 0;
  // The worker leads its own group, so this equals pid.
  std::int32_t process_group = 0;
  std::optional<std::uint64_t> process_start_ticks;
  std::string session_id;
  std::string provider;
  std::filesystem::path socket;
  bool operator==(const WorkerMetadata&) const = default;
  ZORVANE_RECORD(WorkerMetadata, ZORVANE_FIELD(protocol_version), ZORVANE_FIELD(pid), ZORVANE_FIELD(process_group),
                 ZORVANE_FIELD(process_start_ticks).write_null(), ZORVANE_FIELD(session_id), ZORVANE_FIELD(provider),
                 ZORVANE_FIELD(socket))
};

// The file names under a session's runtime directory.
inline constexpr const char* kWorkerMetadataFile = "worker.json";
inline constexpr const char* kEventLogFile = "live-events.jsonl";

}  // namespace zorvane::agent_runtime
