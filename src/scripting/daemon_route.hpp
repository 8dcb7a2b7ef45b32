#pragma once

// How the scripting API (the Python module) reaches the daemon: one blocking connection per call, to the agent control
// socket when the environment names one (inside a sandboxed agent), else to the daemon socket.

#include "daemon_api/client/daemon_client.hpp"
#include "daemon_api/protocol/envelope.hpp"

#include <filesystem>

namespace zorvane::scripting {

// Whether requests go to an agent control socket: ZORVANE_AGENT_CONTROL_SOCKET is present, even
// empty (a blank one then fails to connect rather than reach the daemon socket).
bool through_agent_control();

// A connection on the call's route, never to the daemon socket when the route is agent control.
daemon_api::client::DaemonClient connect_for_route(const daemon_api::paths::DaemonPaths& paths);

// A connection to the daemon, starting one when none answers; when no program to start is found
// the failure is "{connect failure}; {lookup failure}". Direct route only.
daemon_api::client::DaemonClient connect_or_start_daemon(const daemon_api::paths::DaemonPaths& paths);

// One request on a fresh connection; never starts a daemon. The answer comes back unchanged.
daemon_api::protocol::ResponseBody daemon_request(daemon_api::protocol::RequestBody body);

}  // namespace zorvane::scripting
