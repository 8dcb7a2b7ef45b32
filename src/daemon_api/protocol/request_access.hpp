#pragma once

// Who serves a request kind. Every request type declares, beside its record:
//   static constexpr std::string_view kWireName = "create_terminal";   // its `method`
//   static constexpr RequestAccess kAccess = RequestAccess::AnyConnection;
//   using Answer = CreateTerminalResponse;                             // the answer on success
//   static constexpr std::string_view kInvalidAnswer = "daemon returned an invalid terminal response";
// (what a client fails with when an answer of another kind comes back). The daemon serves
// AnyConnection kinds through its dispatch table (request_table.hpp) and refuses every other kind
// after the handshake with its class's error.

#include <cstdint>

namespace zorvane::daemon_api::protocol {

enum class RequestAccess : std::uint8_t {
  // The opening request of a connection; refused afterwards ("already_connected").
  Handshake,
  // Served by the daemon on every connection after the handshake.
  AnyConnection,
  // Served only behind an agent's control proxy, which holds the agent's capability; the daemon
  // refuses it ("scoped_capability_required").
  ScopedOnly,
  // As ScopedOnly, but the daemon's refusal is "unsupported_request" with a message naming the
  // kind (the proxy's nested-agent requests).
  ScopedOnlyUnsupported,
  // Served only on a connection attached to a terminal; refused elsewhere ("terminal_not_attached").
  StreamOnly,
};

}  // namespace zorvane::daemon_api::protocol
