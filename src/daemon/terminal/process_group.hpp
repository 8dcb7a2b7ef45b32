#pragma once

#include <sys/types.h>

namespace zorvane::daemon::terminal {

// Sends a signal to a terminal's process group. A group that is gone (ESRCH) is not an error.
// Only ids above 1 are signalled: 0, 1 and negative ids would reach the daemon's own group or
// every process. Throws util::Error "failed to signal terminal process group: {}".
void signal_group(pid_t group, int signal);

}  // namespace zorvane::daemon::terminal
