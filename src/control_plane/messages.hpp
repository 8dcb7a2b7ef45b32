#pragma once

// The control channel between a daemon and the hosted control service (one WebSocket text
// message per JSON object). Daemon -> service: DaemonMessage; service -> daemon: ControlMessage.
// Both are {"type": <word>, "payload": <content>}; a variant without content leaves "payload" out.

#include "control_plane/action.hpp"
#include "control_plane/output.hpp"
#include "control_plane/summaries.hpp"
#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::control_plane {

inline constexpr std::uint16_t kControlProtocolVersion = 2;
inline constexpr std::string_view kDaemonVersion = ZORVANE_VERSION;
inline constexpr std::string_view kCapabilityRemoteWorkspaces = "remote_workspaces_v1";
inline constexpr std::string_view kCapabilityActiveRuns = "active_runs_v1";

// The daemon's introduction, its first message on the channel.
struct DaemonHello {
  std::uint16_t protocol_version = kControlProtocolVersion;
  std::string daemon_id;
  std::string connection_id;
  std::string label;
  std::string daemon_version;
  std::vector<std::string> capabilities;
  bool operator==(const DaemonHello&) const = default;
  ZORVANE_RECORD(DaemonHello, ZORVANE_FIELD(protocol_version), ZORVANE_FIELD(daemon_id), ZORVANE_FIELD(connection_id),
                 ZORVANE_FIELD(label), ZORVANE_FIELD(daemon_version), ZORVANE_FIELD(capabilities))
};

// A hello with this build's protocol version, daemon version and capabilities.
DaemonHello make_hello(std::string daemon_id, std::string connection_id, std::string label);

// The daemon's report of its state. Also the "snapshot" of a Connection.
struct DaemonSnapshot {
  std::string connection_id;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t catalog_revision = 0;
  std::vector<RuntimeSummary> runtimes;
  std::vector<ActiveRunSummary> active_runs;
  std::vector<CatalogRunSummary> runs;
  bool operator==(const DaemonSnapshot&) const = default;
  ZORVANE_RECORD(DaemonSnapshot, ZORVANE_FIELD(connection_id), ZORVANE_FIELD(observed_at_ms),
                 ZORVANE_FIELD(catalog_revision).defaulted(), ZORVANE_FIELD(runtimes),
                 ZORVANE_FIELD(active_runs).defaulted(), ZORVANE_FIELD(runs))
};

// The answer to one command: "message" is null when absent, "output" left out when absent.
struct CommandResult {
  std::string command_id;
  bool ok = false;
  std::optional<std::string> message;
  std::optional<ControlOutput> output;
  bool operator==(const CommandResult&) const = default;
  ZORVANE_RECORD(CommandResult, ZORVANE_FIELD(command_id), ZORVANE_FIELD(ok),
                 ZORVANE_FIELD(message).write_null().defaulted(), ZORVANE_FIELD(output).defaulted())
};

struct Pong {
  bool operator==(const Pong&) const = default;
  ZORVANE_UNIT()
};

struct DaemonMessage : std::variant<DaemonHello, DaemonSnapshot, CommandResult, Pong> {
  using variant::variant;
  ZORVANE_NAMED_UNION(DaemonMessage, ::zorvane::json::adjacent("type", "payload"), "hello", "snapshot",
                      "command_result", "pong")
};

// The service's greeting; the interval is required but the daemon keeps its own time limits.
struct Welcome {
  std::uint64_t heartbeat_interval_seconds = 0;
  bool operator==(const Welcome&) const = default;
  ZORVANE_RECORD(Welcome, ZORVANE_FIELD(heartbeat_interval_seconds))
  ZORVANE_RECORD_OPTIONS(.expecting = "struct variant ControlMessage::Welcome")
};

// One command of the service; the daemon only echoes `command_id`.
struct ControlCommand {
  std::string command_id;
  ControlAction action;
  bool operator==(const ControlCommand&) const = default;
  ZORVANE_RECORD(ControlCommand, ZORVANE_FIELD(command_id), ZORVANE_FIELD(action))
};

// A ping's "payload" may be left out or null, nothing else.
struct Ping {
  bool operator==(const Ping&) const = default;
  ZORVANE_UNIT()
};

struct ControlMessage : std::variant<Welcome, ControlCommand, Ping> {
  using variant::variant;
  ZORVANE_NAMED_UNION(ControlMessage, ::zorvane::json::adjacent("type", "payload"), "welcome", "command", "ping")
};

// Compact JSON, no line feed; the same bytes as the record inside its enclosing message.
std::string encode_daemon_message(const DaemonMessage& message);
std::string encode_command_result(const CommandResult& result);
std::string encode_snapshot(const DaemonSnapshot& snapshot);

// Each reads one whole document: only white space may follow. Throws json::DecodeError.
ControlMessage decode_control_message(std::string_view text);
CommandResult decode_command_result(std::string_view text);
DaemonSnapshot decode_snapshot(std::string_view text);

}  // namespace zorvane::control_plane
