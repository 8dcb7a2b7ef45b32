#pragma once

// Signalling processes the program did not start as a Child (registered runs, terminal process
// groups, another daemon). Child::kill and kill_group cover the program's own children.

#include <sys/types.h>

#include <chrono>

namespace zorvane::util {

// Whether signal 0 reaches the process: it exists and this program may signal it.
bool signal_reaches(pid_t pid);

// Whether a process with that id exists, whether or not this program may signal it.
bool process_exists(pid_t pid);

// Whether the process still runs: it exists and is not a zombie. A zombie has ended and waits
// only for its parent's reap, which may never come when the parent is gone and the system's
// first process does not reap orphans (as in some containers).
bool process_running(pid_t pid);

// Sends a signal to one process. A process that is gone (ESRCH) is no error; any other failure
// throws IoError.
void signal_process(pid_t pid, int signal);

// Sends a signal to a process group. A group that is gone (ESRCH) is no error. Only ids above 1
// are signalled: 0, 1 and negative ids would reach the caller's own group or every process, and
// throw IoError (EINVAL), as does any other failure.
void signal_process_group(pid_t group, int signal);

// Polls every 5 ms until no process with that id runs (gone, or a zombie left for its parent to
// reap) or `bound` has passed. True when it no longer runs.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds bound);

// SIGTERM to the process (not its group), then polls every 50 ms until signal 0 no longer
// reaches it or the grace period has passed, then SIGKILL. Blocks for up to the grace period.
void terminate_process(pid_t pid, std::chrono::milliseconds grace);

}  // namespace zorvane::util
