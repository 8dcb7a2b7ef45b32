#pragma once

#include "agent_runtime/launch_records.hpp"

#include <string>
#include <string_view>

namespace zorvane::agent_runtime {

// Reads the launch spec from `fd` (the worker's standard input) to its end; there is no
// size limit, the launcher closes its end after writing. Throws util::Error with exactly one of:
// "failed to read worker specification: {}" (the system's error), "invalid worker specification:
// {}" (the reader's error; empty input included), "worker session identity does not match its
// launch command" (the spec's session id is not `session_id`, byte for byte).
AgentRuntimeSpec read_worker_spec(int fd, std::string_view session_id);

}  // namespace zorvane::agent_runtime
