#pragma once

// Rebuilding a terminal received from a predecessor daemon around its PTY master descriptor.

#include "daemon/handoff/handoff_state.hpp"
#include "daemon/terminal/event.hpp"
#include "daemon/terminal/runtime.hpp"
#include "util/fd.hpp"

#include <sys/types.h>

#include <memory>

namespace zorvane::daemon::handoff {

// Builds the terminal from its carried state and master descriptor (owned from here on, closed
// on failure): the emulator replays the carried output and screens (replies it would send to the
// programs are dropped), the history continues the carried numbering, and the output reader runs
// parked on `loop` until resume_after_handoff(). When the state names a process group, the group monitor
// reports Exited once the group's leader is gone. Throws
// util::Error: the duplication error, "failed to open imported terminal input: {}", the reader's
// start error or "failed to monitor imported terminal: {}".
std::shared_ptr<terminal::TerminalRuntime> from_handoff(TerminalHandoffState state, util::UniqueFd fd,
                                                        terminal::TerminalEventSender events,
                                                        const async::asio::any_io_executor& loop);

// Watches an imported terminal's process group: one detached thread ("group-monitor") probes
// the leader of every group watched every 100 ms (EPERM counts as alive, a zombie as ended: the
// leader is not this daemon's child, and its reap may never come) and
// reports an end through `report`, with success always true, from a thread of its own
// ("terminal-monitor-" and the id). Throws std::system_error when the monitor cannot start.
void start_group_monitor(pid_t process_group, terminal::ExitReporter report);

}  // namespace zorvane::daemon::handoff
