#pragma once

#include "daemon_api/client/run_registration.hpp"

namespace zorvane::daemon_api::client {

// Registration through the real daemon: the daemon's directories come from the environment,
// and each connection is a daemon client of its own.
class DaemonClientRegistrar : public RunRegistrar {
 public:
  std::unique_ptr<DaemonRunConnection> connect_or_start() override;
  std::unique_ptr<DaemonRunConnection> connect() override;
};

}  // namespace zorvane::daemon_api::client
