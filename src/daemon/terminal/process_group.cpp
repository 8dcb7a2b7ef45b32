#include "daemon/terminal/process_group.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

#include "util/error.hpp"

namespace zorvane::daemon::terminal {

void signal_group(pid_t group, int signal) {
  if (group <= 1) {
    throw util::Error("failed to signal terminal process group: " + util::os_error_text(EINVAL));
  }
  if (::kill(-group, signal) != 0 && errno != ESRCH) {
    throw util::Error("failed to signal terminal process group: " + util::os_error_text(errno));
  }
}

bool wait_for_exit(const std::atomic<bool>& exited, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited.load()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exited.load();
}

}  // namespace zorvane::daemon::terminal
