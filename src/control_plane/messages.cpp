/*
 * Builds the daemon's hello and passes each channel message type through the shared JSON codec:
 * compact text for output, whole-document decoding for input.
 */
#include "control_plane/messages.hpp"

#include <utility>

namespace zorvane::control_plane {

DaemonHello make_hello(std::string daemon_id, std::string connection_id, std::string label) {
  // The fields follow the declaration order: protocol version, the two ids, the label, this
  // build's version, then the two capability strings, remote workspaces before active runs.
  return DaemonHello{
      kControlProtocolVersion,     std::move(daemon_id),
      std::move(connection_id),    std::move(label),
      std::string(kDaemonVersion), {std::string(kCapabilityRemoteWorkspaces), std::string(kCapabilityActiveRuns)}};
}

std::string encode_daemon_message(const DaemonMessage& message) { return json::to_compact(message); }
std::string encode_command_result(const CommandResult& result) { return json::to_compact(result); }
std::string encode_snapshot(const DaemonSnapshot& snapshot) { return json::to_compact(snapshot); }

ControlMessage decode_control_message(std::string_view text) { return json::decode<ControlMessage>(text); }
CommandResult decode_command_result(std::string_view text) { return json::decode<CommandResult>(text); }
DaemonSnapshot decode_snapshot(std::string_view text) { return json::decode<DaemonSnapshot>(text); }

}  // namespace zorvane::control_plane
