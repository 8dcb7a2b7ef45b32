#pragma once

// How the daemon's link to the hosted control service is doing.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace zorvane::daemon_api::protocol {

enum class ControlConnectionState : std::uint8_t { NotConfigured, Connecting, Connected, Retrying };
ZORVANE_ENUM(ControlConnectionState, "not_configured", "connecting", "connected", "retrying")

struct ControlStatus {
  ControlConnectionState state = ControlConnectionState::NotConfigured;
  // Why the link is retrying; none in every other state.
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> connected_at_ms;
  std::optional<std::uint64_t> last_contact_ms;
  bool operator==(const ControlStatus&) const = default;
  ZORVANE_RECORD(ControlStatus, ZORVANE_FIELD(state), ZORVANE_FIELD(last_error), ZORVANE_FIELD(connected_at_ms),
                 ZORVANE_FIELD(last_contact_ms))

  // The link's two updates. `now_ms` is the current time in milliseconds since the epoch.
  void set_state(ControlConnectionState next, std::optional<std::string> error, std::uint64_t now_ms);
  void contact(std::uint64_t now_ms) { last_contact_ms = now_ms; }
};

}  // namespace zorvane::daemon_api::protocol
