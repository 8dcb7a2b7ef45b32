/*
 * Signals a terminal's process group and rewraps a util::IoError from the signal call as
 * util::Error, with the terminal-specific prefix in front of the cause.
 */
#include "daemon/terminal/process_group.hpp"

#include "util/error.hpp"
#include "util/signal.hpp"

#include <string>

namespace zorvane::daemon::terminal {

void signal_group(pid_t group, int signal) {
  try {
    util::signal_process_group(group, signal);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to signal terminal process group: ") + error.what());
  }
}

}  // namespace zorvane::daemon::terminal
