/*
 * Tells whether a session's owner process still runs: recorded start ticks must match, so a reused
 * pid never passes; otherwise signal 0 decides.
 */
#include "agent_runtime/worker/owner.hpp"

#include "util/process.hpp"
#include "util/process_info.hpp"

#include <signal.h>

namespace zorvane::agent_runtime::worker {

bool process_is_alive(const ProcessIdentity& identity) {
  const std::optional<pid_t> pid = util::checked_pid(identity.pid);
  if (!pid) return false;
  if (identity.start_ticks) return util::process_start_ticks(*pid) == identity.start_ticks;
  return ::kill(*pid, 0) == 0;
}

}  // namespace zorvane::agent_runtime::worker
