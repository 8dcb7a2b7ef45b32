#pragma once

// How the scripting API (the Python module) reaches the daemon: one blocking connection per call,
// to the agent control socket inside a sandboxed agent (daemon_api::client::agent_control_configured),
// else to the daemon socket.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/envelope.hpp"

#include <filesystem>

namespace zorvane::scripting {

// A connection to the daemon, starting one when none answers; when no program to start is found
// the failure is "{connect failure}; {lookup failure}". Direct route only.
daemon_api::client::DaemonClient connect_or_start_daemon(const daemon_api::paths::DaemonPaths& paths);

// One request on a fresh connection; never starts a daemon. The answer comes back unchanged.
daemon_api::protocol::ResponseBody daemon_request(daemon_api::protocol::RequestBody body);

}  // namespace zorvane::scripting
