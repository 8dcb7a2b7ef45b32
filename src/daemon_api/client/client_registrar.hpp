#pragma once

#include "daemon_api/client/run_registration.hpp"

#include <memory>

namespace zorvane::daemon_api::client {

// Registration through the real daemon: the daemon's directories come from the environment,
// and each connection is a daemon client of its own.
class DaemonClientRegistrar : public RunRegistrar {
 public:
  std::unique_ptr<DaemonRunConnection> connect_or_start() override;
  std::unique_ptr<DaemonRunConnection> connect() override;
};

// Registration inside a sandboxed agent, through its agent control socket: the proxy serves a run
// by its run file alone (register_agent_run, unregister_agent_run) and chooses the id and target
// itself; it lists no runs.
class AgentControlRegistrar : public RunRegistrar {
 public:
  std::unique_ptr<DaemonRunConnection> connect_or_start() override;
  std::unique_ptr<DaemonRunConnection> connect() override;
};

// The registrar of this process's route: agent control when it is configured, else the daemon.
std::unique_ptr<RunRegistrar> route_registrar();

}  // namespace zorvane::daemon_api::client
