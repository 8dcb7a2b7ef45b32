/*
 * Turns run files a sandboxed agent names into daemon register and unregister requests, and
 * unregisters the runs left at a shutdown. Each request first maps the agent's path to a canonical
 * host path with resolve_nested_run_file and loads the run record there. Registration asks the
 * daemon for its runs to refuse a clashing id, while unregistration is allowed only for a file the
 * RunRegistry holds. The sweep empties that registry and sends one unregister per entry.
 */
#include "agent_control/proxy/nested_runs.hpp"

#include "agent_control/proxy/proxy_shared.hpp"
#include "agent_control/resources/sandbox_paths.hpp"
#include "agent_runtime/lifecycle/lifecycle.hpp"
#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/client/run_registration.hpp"
#include "daemon_api/protocol/active_run_id.hpp"
#include "run/store.hpp"
#include "util/error.hpp"

#include <signal.h>
#include <unistd.h>

namespace zorvane::agent_control::proxy {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

protocol::RegisterRunRequest agent_run_registration(const fs::path& run_file, const AgentControlConfig& config) {
  const fs::path resolved = resources::resolve_nested_run_file(run_file, config);
  const run::ZorvaneRun record = run::load(resolved);
  if (record.id.empty()) throw util::Error("run id must not be empty");
  const pid_t pid = ::getpid();
  // Signal 0 delivers nothing; kill only reports whether this process exists and may be signalled.
  if (::kill(pid, 0) != 0) throw util::Error("process " + std::to_string(pid) + " is not running");
  // A run id names one live run: a copy of the user's run.json in the workspace would otherwise
  // make routing and stopping by id pick between two runs.
  const std::string own_key = protocol::active_run_id_for_file(resolved);
  for (const protocol::RunDescriptor& run : daemon_api::client::DaemonClient::connect(config.daemon_paths)
                                                .request(daemon_api::protocol::method::ListRuns{})
                                                .runs) {
    // A descriptor with this id and this file's own active run id is this file's earlier
    // registration, so registering the same file again is not refused.
    if (run.id == record.id && run.active_run_id != own_key) {
      throw util::Error("run id " + record.id + " is already registered for another run file");
    }
  }
  return daemon_api::client::registration_request(
      record.id, resolved, protocol::ProcessTarget{static_cast<std::uint32_t>(pid), 0}, config.run_file);
}

protocol::UnregisterRunRequest agent_run_unregistration(const fs::path& run_file, const AgentControlConfig& config,
                                                        RunRegistry& runs) {
  const fs::path resolved = resources::resolve_nested_run_file(run_file, config);
  const run::ZorvaneRun record = run::load(resolved);
  bool owned = false;
  {
    std::lock_guard lock(runs.mutex);
    for (const auto& entry : runs.entries) {
      // Either an equal path or one with the same components counts as owned.
      if (entry.second == resolved || agent_runtime::lifecycle::same_path_components(entry.second, resolved)) {
        owned = true;
        break;
      }
    }
  }
  if (!owned) throw util::Error("nested run is not owned by this agent capability");
  protocol::UnregisterRunRequest request;
  request.run_id = record.id;
  request.run_file = resolved.native();
  return request;
}

void unregister_nested_runs(RunRegistry& runs, const daemon_api::paths::DaemonPaths& paths) {
  std::unordered_map<std::string, fs::path> taken;
  {
    std::lock_guard lock(runs.mutex);
    // Swapping takes every entry out under the lock, so the daemon is contacted without the lock
    // held and each run is unregistered by one sweep only.
    taken.swap(runs.entries);
  }
  if (taken.empty()) return;
  std::optional<daemon_api::client::DaemonClient> client;
  for (const auto& entry : taken) {
    try {
      const run::ZorvaneRun record = run::load(entry.second);
      // Connects on the first run that loads and reuses that connection for the rest; an empty
      // registry or unloadable records never reach the daemon.
      if (!client) client.emplace(daemon_api::client::DaemonClient::connect(paths));
      protocol::UnregisterRunRequest request;
      request.run_id = record.id;
      request.run_file = entry.second.native();
      (void)client->request(std::move(request));
    } catch (const util::Error&) {
      // Ignored: the sweep goes on with the next run.
    }
  }
}

}  // namespace zorvane::agent_control::proxy
