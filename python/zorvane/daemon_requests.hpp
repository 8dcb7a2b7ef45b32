#pragma once

// How the module reaches the daemon: one blocking connection per call, to the agent control
// socket when the environment names one (inside a sandboxed agent), else to the daemon socket.

#include "daemon_api/protocol/envelope.hpp"

#include <filesystem>

namespace zorvane::python {

// Whether requests go to an agent control socket (a blank ZORVANE_AGENT_CONTROL_SOCKET names none).
bool through_agent_control();

// One request on a fresh connection; never starts a daemon. The answer comes back unchanged.
daemon_api::protocol::ResponseBody daemon_request(daemon_api::protocol::RequestBody body);

// The path made absolute against the current directory ("failed to resolve current directory: {}").
std::filesystem::path resolve_absolute_path(const std::filesystem::path& path);

}  // namespace zorvane::python
