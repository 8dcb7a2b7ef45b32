#include "daemon/catalog/process.hpp"

#include <signal.h>

#include <thread>

namespace zorvane::daemon::catalog {

bool process_is_alive(const protocol::ProcessIdentity& identity) {
  const std::optional<std::int32_t> pid = identity.signal_target();
  return pid && ::kill(*pid, 0) == 0;
}

bool stop_process(const protocol::ProcessIdentity& identity, std::chrono::milliseconds grace) {
  if (!process_is_alive(identity)) return false;
  // process_is_alive accepted it, so this is one process, never a group.
  const pid_t pid = *identity.signal_target();
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  return true;
}

}  // namespace zorvane::daemon::catalog
