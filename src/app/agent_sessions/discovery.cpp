/*
 * Finds agent sessions running outside this app's registry and merges them with registered ones
 * for the list. load_session_targets gets the daemon's runs and hands the blocking file scan to
 * the blocking pool. discover_session_targets keeps each agent whose worker metadata names its
 * directory's socket and whose socket answers as this user. list_infos combines registry entries
 * with those targets.
 */
#include "app/agent_sessions/discovery.hpp"

#include "agent_runtime/launch_records.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "agent_runtime/lifecycle/unix_peer.hpp"
#include "agent_runtime/lifecycle/worker_metadata.hpp"
#include "agent_runtime/socket_path.hpp"
#include "app/daemon_link/link.hpp"
#include "async/attempt.hpp"
#include "async/blocking.hpp"
#include "daemon_api/client/unix_connect.hpp"
#include "error/error.hpp"
#include "run/store.hpp"
#include "util/error.hpp"

#include <algorithm>
#include <compare>
#include <exception>
#include <set>
#include <utility>

namespace zorvane::app::agent_sessions {

namespace {

// Bound on each probe's connect; probes run one after another inside the blocking scan.
constexpr std::chrono::milliseconds kProbeLimit{1000};

// Whether a worker of this user takes a connection there now; nothing is written.
bool worker_answers(const std::filesystem::path& socket) {
  try {
    const util::UniqueFd fd = agent_runtime::lifecycle::connect_within(socket, kProbeLimit);
    // A socket that accepts but belongs to another user counts as not answering.
    daemon_api::client::require_peer_is_current_user(fd.get());
    return true;
  } catch (const util::Error&) {
    return false;
  }
}

std::optional<SessionTarget> agent_target(const run::RunAgent& agent, const std::filesystem::path& run_file) {
  // An agent with no directory recorded cannot be a target.
  if (agent.dir.empty()) return std::nullopt;
  std::filesystem::path dir(agent.dir);
  // Relative directories are resolved from the run file's folder, e.g. dir "a1" of /r/run.json
  // becomes /r/a1.
  if (dir.is_relative()) dir = run_file.parent_path() / dir;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  // canonical reports a missing path through ec, so an agent whose directory is gone is skipped.
  if (ec) return std::nullopt;
  agent_runtime::WorkerMetadata metadata;
  try {
    metadata = agent_runtime::lifecycle::read_worker_metadata(
        canonical / "runtime" / agent_runtime::kWorkerMetadataFile, "failed to read worker metadata: ");
  } catch (const util::Error&) {
    return std::nullopt;
  }
  // The metadata must name the socket derived from this very directory; a worker.json naming
  // another socket does not make the agent a target.
  if (!agent_runtime::lifecycle::same_path_components(agent_runtime::socket_path(canonical), metadata.socket)) {
    return std::nullopt;
  }
  if (!worker_answers(metadata.socket)) return std::nullopt;
  // The agent's run_name wins over its name when set.
  const std::string& name = agent.run_name.empty() ? agent.name : agent.run_name;
  // Discovered sessions get 0 as creation time, which sorts them after any timed session in
  // list_infos.
  return SessionTarget{ready_info(metadata.session_id, name, metadata.provider, 0), canonical, run_file};
}

}  // namespace

std::vector<SessionTarget> discover_session_targets(const std::vector<daemon_api::protocol::RunHistoryEntry>& entries) {
  std::vector<SessionTarget> targets;
  for (const daemon_api::protocol::RunHistoryEntry& entry : entries) {
    const std::filesystem::path run_file(entry.run_file);
    run::ZorvaneRun run;
    try {
      run = run::load(run_file);
    } catch (const util::Error&) {
      continue;
    }
    for (const run::RunAgent& agent : run.agents) {
      if (std::optional<SessionTarget> target = agent_target(agent, run_file)) targets.push_back(std::move(*target));
    }
  }
  // Stable sort keeps scan order among equal names, which decides which duplicate survives below.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const SessionTarget& a, const SessionTarget& b) { return a.info.name < b.info.name; });
  const auto same_id = [](const SessionTarget& a, const SessionTarget& b) { return a.info.id == b.info.id; };
  // std::unique only collapses adjacent equal ids, so duplicates whose names sort them apart both
  // stay.
  targets.erase(std::unique(targets.begin(), targets.end(), same_id), targets.end());
  return targets;
}

async::Task<std::variant<std::vector<SessionTarget>, ApiFailure>> load_session_targets(SessionsRef sessions) {
  const daemon_link::DaemonLink link{sessions->daemon_paths, sessions->blocking};
  // Made with Start::Never; a failed request becomes 503 with the client's text.
  auto listing = daemon_link::request(link, daemon_api::protocol::method::ListRuns{}, daemon_link::Start::Never);
  async::Attempt<daemon_api::protocol::ListRunsResponse> listed =
      co_await async::attempt<error::Error>(std::move(listing));
  if (!listed) co_return ApiFailure{http::Status::service_unavailable, listed.failure()};
  std::vector<daemon_api::protocol::RunHistoryEntry> entries = std::move(listed->history);
  // Registered runs missing from the history are appended as entries, matched by run file path.
  for (const daemon_api::protocol::RunDescriptor& run : listed->runs) {
    const auto known = [&run](const daemon_api::protocol::RunHistoryEntry& entry) {
      return entry.run_file == run.run_file;
    };
    if (std::none_of(entries.begin(), entries.end(), known)) entries.push_back({run.id, run.run_file, 0});
  }
  auto scan = [entries = std::move(entries)] { return discover_session_targets(entries); };
  auto scanning = [sessions, scan = std::move(scan)]() mutable -> async::Task<std::vector<SessionTarget>> {
    try {
      // The scan runs on the blocking executor, so file reads and socket probes stay off the
      // calling executor.
      co_return co_await async::run_blocking(sessions->blocking, std::move(scan));
    } catch (const std::exception& error) {
      // Whatever escapes the pool's job (the standard library's errors among them).
      throw util::Error(error.what());
    }
  };
  // Only util::Error is caught here, which is why the lambda rewraps other std::exception types
  // first.
  async::Attempt<std::vector<SessionTarget>> scanned = co_await async::attempt<util::Error>(scanning);
  if (!scanned) co_return ApiFailure{http::Status::internal_server_error, scanned.failure()};
  co_return std::move(*scanned);
}

std::vector<AgentSessionInfo> list_infos(const AgentSessionRegistry::Infos& registry,
                                         const std::vector<SessionTarget>& targets) {
  // Concatenation order is pending, registered, targets, so a repeated id keeps the registry's
  // record over discovery's.
  std::vector<AgentSessionInfo> all = registry.pending;
  for (const auto& [info, session] : registry.registered) {
    AgentSessionInfo shown = info;
    // Status is read from the live session at listing time, not from the stored info.
    shown.status = session->current_status();
    all.push_back(std::move(shown));
  }
  for (const SessionTarget& target : targets) all.push_back(target.info);
  std::set<std::string> seen;
  std::vector<AgentSessionInfo> list;
  for (AgentSessionInfo& info : all) {
    if (seen.insert(info.id).second) list.push_back(std::move(info));
  }
  std::stable_sort(list.begin(), list.end(), [](const AgentSessionInfo& a, const AgentSessionInfo& b) {
    // The arguments are swapped so larger times come first: 2000 before 1000 before 0.
    const std::strong_ordering time = std::strong_order(b.created_at_ms, a.created_at_ms);
    if (time != 0) return time < 0;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return list;
}

}  // namespace zorvane::app::agent_sessions
