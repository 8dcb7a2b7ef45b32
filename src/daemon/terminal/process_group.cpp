#include "daemon/terminal/process_group.hpp"

#include "util/error.hpp"
#include "util/signal.hpp"

#include <string>
#include <thread>

namespace zorvane::daemon::terminal {

void signal_group(pid_t group, int signal) {
  try {
    util::signal_process_group(group, signal);
  } catch (const util::IoError& error) {
    throw util::Error(std::string("failed to signal terminal process group: ") + error.what());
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
