#pragma once

// What a browser sends as text on a terminal's socket (see terminal_bridge.hpp), and the request
// id that carries a browser's heartbeat to the daemon and back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::app::daemon_link::browser_controls {

struct Resize {
  std::uint16_t rows;
  std::uint16_t cols;
  bool operator==(const Resize&) const = default;
};
struct Ack {
  std::uint64_t sequence;
  bool operator==(const Ack&) const = default;
};
struct Heartbeat {
  std::uint64_t nonce;
  bool operator==(const Heartbeat&) const = default;
};
struct Detach {
  bool operator==(const Detach&) const = default;
};
using Control = std::variant<Resize, Ack, Heartbeat, Detach>;

// {"type":"resize","rows","cols"} (each 0 to 65535), {"type":"ack","sequence"},
// {"type":"heartbeat","nonce"} (unsigned 64-bit numbers) or {"type":"detach"}; other members are
// ignored. Nothing for any other text.
std::optional<Control> read_control(const std::string& text);

// "browser-heartbeat:{nonce}".
std::string heartbeat_request_id(std::uint64_t nonce);

// The nonce of a heartbeat answer's request id "browser-heartbeat:{n}" (an optional "+", then a
// decimal unsigned 64-bit number); nothing for any other id.
std::optional<std::uint64_t> browser_heartbeat_nonce(std::string_view request_id);

}  // namespace zorvane::app::daemon_link::browser_controls
