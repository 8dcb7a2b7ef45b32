#include "daemon_api/protocol/control.hpp"

namespace zorvane::daemon_api::protocol {

void ControlStatus::set_state(ControlConnectionState next, std::optional<std::string> error, std::uint64_t now_ms) {
  state = next;
  last_error = std::move(error);
  switch (next) {
    case ControlConnectionState::NotConfigured:
      connected_at_ms.reset();
      last_contact_ms.reset();
      break;
    case ControlConnectionState::Connected:
      connected_at_ms = now_ms;
      last_contact_ms = now_ms;
      break;
    case ControlConnectionState::Connecting:
    case ControlConnectionState::Retrying:
      // The times keep telling when the last connection was made and last heard from.
      break;
  }
}

}  // namespace zorvane::daemon_api::protocol
