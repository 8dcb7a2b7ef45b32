#pragma once

#include "agent_runtime/launch_records.hpp"

namespace zorvane::agent_runtime::worker {

// Whether the session's owner still runs: with start ticks, exactly when the pid's current ticks
// equal them; without, when signal 0 reaches the pid (another user's process, refused, counts as
// gone). A pid outside 1..2147483647 is gone.
bool process_is_alive(const ProcessIdentity& identity);

}  // namespace zorvane::agent_runtime::worker
