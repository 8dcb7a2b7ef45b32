#pragma once

#include <filesystem>

namespace zorvane::agent_runtime {

// Where the session worker of an agent directory listens; whether this path exists tells the
// daemon and the command line that the worker still runs. Never fails. Must agree with the worker's own choice: the
// first 32 hex digits of the SHA-256 of the canonical agent directory (as given when it cannot be resolved) plus
// ".sock", in $XDG_RUNTIME_DIR/zorvane when that is absolute and short enough, else in /tmp/zorvane-{euid}.
std::filesystem::path socket_path(const std::filesystem::path& agent_dir);

}  // namespace zorvane::agent_runtime
