#pragma once

// What a proxy's accept thread, its client sessions and its shutdown share.

#include "agent_control/proxy/deadlines.hpp"
#include "agent_control/proxy/nested_agents.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

namespace zorvane::agent_control::proxy {

struct ProxyShared {
  ProxyShared(std::string token, AgentControlConfig config) : token(std::move(token)), config(std::move(config)) {}

  // Without the newline of the token file.
  std::string token;
  AgentControlConfig config;
  ChildRegistry children;
  EnvironmentRegistry environments;
  RunRegistry runs;
  // Set once by the shutdown. Read under a registry's lock before an insert, so that nothing is
  // registered after the shutdown drained that registry.
  std::atomic<bool> stop_requested{false};
  // The client connections being served, closed (shut down) by the shutdown.
  std::mutex clients_mutex;
  std::set<int> clients;
  // Client threads started and not yet ended; the accept thread starts none past
  // config.most_clients.
  std::atomic<std::size_t> serving{0};
  // Swept by the accept thread.
  Deadlines deadlines;
};

// Serves one accepted client to its end (session.cpp). Nothing when it ended in order, else why it
// failed; the connection is left open for the caller.
std::optional<std::string> proxy_agent_control_session(int client, ProxyShared& shared);

// Unregisters every run left in the registry with the daemon; every failure is ignored.
void unregister_nested_runs(RunRegistry& runs, const daemon_api::paths::DaemonPaths& paths);

}  // namespace zorvane::agent_control::proxy
