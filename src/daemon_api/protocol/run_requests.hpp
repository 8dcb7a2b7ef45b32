/*
 * Request and answer records for registering, unregistering and listing runs, listing runtimes,
 * and adding or watching run-catalogue roots. Each request kind declares its wire name, access
 * class, answer type and the text a client fails with. The dispatch table must list exactly the
 * AnyConnection kinds here. The two agent kinds are ScopedOnly: the daemon refuses them with
 * "scoped_capability_required", and only an agent's control proxy serves them. Both agent kinds
 * share their answer records, and their answers' wire names, with `register_run` and
 * `unregister_run`.
 */
#pragma once

// Registering and listing runs, listing runtimes, and the run catalogue's roots and snapshots.

#include "daemon_api/protocol/request_access.hpp"
#include "daemon_api/protocol/run.hpp"
#include "daemon_api/protocol/runtime.hpp"
#include "json/codec.hpp"
#include "vocabulary/run.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon_api::protocol {

// The `Answer` aliases below name these records before they are defined.
struct RunResponse;
struct UnregisterRunResponse;
struct CatalogSnapshotJson;

struct RegisterRunRequest {
  static constexpr std::string_view kWireName = "register_run";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = RunResponse;
  // Shared word for word with `register_agent_run`, so a client reports either kind's mismatch the
  // same way.
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run registration response";
  std::string id;
  // Sent as a path here; the descriptor that comes back holds the run file as text.
  std::filesystem::path run_file;
  RunTarget target;
  std::optional<std::filesystem::path> parent_run_file;
  bool operator==(const RegisterRunRequest&) const = default;
  ZORVANE_RECORD(RegisterRunRequest, ZORVANE_FIELD(id), ZORVANE_FIELD(run_file), ZORVANE_FIELD(target),
                 ZORVANE_FIELD(parent_run_file))
};

struct UnregisterRunRequest {
  static constexpr std::string_view kWireName = "unregister_run";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = UnregisterRunResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run removal response";
  // Compared with the registrations' `id`, not with `active_run_id`.
  std::string run_id;
  // When absent the daemon removes the first registration whose id is `run_id`.
  std::optional<std::filesystem::path> run_file;
  bool operator==(const UnregisterRunRequest&) const = default;
  ZORVANE_RECORD(UnregisterRunRequest, ZORVANE_FIELD(run_id), ZORVANE_FIELD(run_file))
};

// Answered by the proxy with a `register_run` answer.
struct RegisterAgentRunRequest {
  static constexpr std::string_view kWireName = "register_agent_run";
  // Any server that dispatches through the request table without serving ScopedOnly must have no
  // row for this kind, or the build fails.
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnly;
  using Answer = RunResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run registration response";
  // Only the run file travels; unlike `register_run`, there is no id or target to send.
  std::filesystem::path run_file;
  bool operator==(const RegisterAgentRunRequest&) const = default;
  ZORVANE_RECORD(RegisterAgentRunRequest, ZORVANE_FIELD(run_file))
};

// Answered by the proxy with an `unregister_run` answer.
struct UnregisterAgentRunRequest {
  static constexpr std::string_view kWireName = "unregister_agent_run";
  static constexpr RequestAccess kAccess = RequestAccess::ScopedOnly;
  using Answer = UnregisterRunResponse;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run removal response";
  std::filesystem::path run_file;
  bool operator==(const UnregisterAgentRunRequest&) const = default;
  ZORVANE_RECORD(UnregisterAgentRunRequest, ZORVANE_FIELD(run_file))
};

struct WatchRunCatalogRequest {
  static constexpr std::string_view kWireName = "watch_run_catalog";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = CatalogSnapshotJson;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run catalog response";
  // Defaults to 0 when the request is built in code.
  std::uint64_t after_revision = 0;
  bool operator==(const WatchRunCatalogRequest&) const = default;
  ZORVANE_RECORD(WatchRunCatalogRequest, ZORVANE_FIELD(after_revision))
};

// The parameters of `add_run_root` and `remove_run_root`.
struct RunRootRequest {
  std::filesystem::path path;
  bool operator==(const RunRootRequest&) const = default;
  ZORVANE_RECORD(RunRootRequest, ZORVANE_FIELD(path))
};

struct RemoteRunRootRequest {
  // The wire name is not derived from the struct's name, so it must be kept in line with the peers
  // by hand.
  static constexpr std::string_view kWireName = "add_remote_run_root";
  static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
  using Answer = CatalogSnapshotJson;
  static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid run root response";
  std::string source_id;
  std::string root_id;
  bool operator==(const RemoteRunRootRequest&) const = default;
  ZORVANE_RECORD(RemoteRunRootRequest, ZORVANE_FIELD(source_id), ZORVANE_FIELD(root_id))
};

struct RunResponse {
  // Also the answer's name for `register_agent_run`, whose proxy answers with this record.
  static constexpr std::string_view kWireName = "register_run";
  RunDescriptor run;
  bool operator==(const RunResponse&) const = default;
  ZORVANE_RECORD(RunResponse, ZORVANE_FIELD(run))
};

struct UnregisterRunResponse {
  static constexpr std::string_view kWireName = "unregister_run";
  bool removed = false;
  bool operator==(const UnregisterRunResponse&) const = default;
  ZORVANE_RECORD(UnregisterRunResponse, ZORVANE_FIELD(removed))
};

struct ListRunsResponse {
  static constexpr std::string_view kWireName = "list_runs";
  std::uint64_t revision = 0;
  std::vector<RunDescriptor> runs;
  std::vector<RunHistoryEntry> history;
  bool operator==(const ListRunsResponse&) const = default;
  // Only `history` is marked defaulted, so an answer may leave it out while `runs` must be
  // present.
  ZORVANE_RECORD(ListRunsResponse, ZORVANE_FIELD(revision), ZORVANE_FIELD(runs), ZORVANE_FIELD(history).defaulted())
};

struct ListRuntimesResponse {
  static constexpr std::string_view kWireName = "list_runtimes";
  std::vector<RuntimeDescriptor> runtimes;
  bool operator==(const ListRuntimesResponse&) const = default;
  ZORVANE_RECORD(ListRuntimesResponse, ZORVANE_FIELD(runtimes))
};

struct ListRunRootsResponse {
  static constexpr std::string_view kWireName = "run_roots";
  std::vector<vocabulary::RunRoot> roots;
  bool operator==(const ListRunRootsResponse&) const = default;
  ZORVANE_RECORD(ListRunRootsResponse, ZORVANE_FIELD(roots))
};

// The run catalogue's snapshot travels as the JSON object its own writer made, members kept in
// their order; only `revision()` is looked at here.
struct CatalogSnapshotJson {
  static constexpr std::string_view kWireName = "run_catalog";
  // Starts as an empty object, so a default-built snapshot has no revision.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  bool operator==(const CatalogSnapshotJson&) const = default;
  ZORVANE_TRANSPARENT(CatalogSnapshotJson, value)

  // The snapshot's "revision", or nothing when it has none that fits.
  std::optional<std::uint64_t> revision() const;
};

}  // namespace zorvane::daemon_api::protocol
