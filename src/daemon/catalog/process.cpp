#include "daemon/catalog/process.hpp"

#include "util/signal.hpp"

namespace zorvane::daemon::catalog {

bool process_is_alive(const daemon_api::protocol::ProcessTarget& identity) {
  const std::optional<std::int32_t> pid = identity.signal_target();
  return pid && util::signal_reaches(*pid);
}

bool stop_process(const daemon_api::protocol::ProcessTarget& identity, std::chrono::milliseconds grace) {
  if (!process_is_alive(identity)) return false;
  // process_is_alive accepted it, so this is one process, never a group.
  util::terminate_process(*identity.signal_target(), grace);
  return true;
}

}  // namespace zorvane::daemon::catalog
