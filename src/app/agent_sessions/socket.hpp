#pragma once

// The session WebSocket: a snapshot of the session's history after the client's position, then
// new events in batches (up to 256, gathered over 4 ms), and the browser's commands onto the
// session's command queue. A socket that falls more than the broadcast's capacity behind gets a
// fresh snapshot; publishers never wait for it, and nobody is cut off.
//
// Frames (compact JSON, "type" first):
//   {"type":"snapshot","session":<info>,"events":[...],"reset":b,"history_truncated":b}
//   {"type":"events","events":[...]}
//   {"type":"pong","client_ms":x,"server_ms":y}
//   {"type":"error","message":"..."}

#include "agent_runtime/session_records.hpp"
#include "agent_runtime/worker/serve_client.hpp"
#include "app/agent_sessions/session.hpp"
#include "async/asio.hpp"
#include "http/websocket.hpp"
#include "json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zorvane::app::agent_sessions {

inline constexpr std::size_t kBatchLimit = 256;
inline constexpr std::chrono::milliseconds kBatchWindow{4};

namespace client_command {
struct SendMessage {
  static constexpr std::string_view kWireName = "send_message";
  std::string text;
  std::optional<std::string> message_id;
  bool operator==(const SendMessage&) const = default;
  ZORVANE_RECORD(SendMessage, ZORVANE_FIELD(text), ZORVANE_FIELD(message_id))
};
// The worker's own commands, which the page sends in the same form.
using agent_runtime::command::Interrupt;
using agent_runtime::command::ResolvePermission;
using agent_runtime::command::Rewind;
struct Ping {
  static constexpr std::string_view kWireName = "ping";
  double client_ms = 0;
  bool operator==(const Ping&) const = default;
  ZORVANE_RECORD(Ping, ZORVANE_FIELD(client_ms))
};
}  // namespace client_command

// One message from the browser.
struct ClientCommand : std::variant<client_command::SendMessage, client_command::Interrupt, client_command::Rewind,
                                    client_command::ResolvePermission, client_command::Ping> {
  using variant::variant;
  ZORVANE_SELF_NAMED_UNION(ClientCommand, ::zorvane::json::internal("type"))
};

std::string snapshot_frame(const AgentSessionInfo& info, const Snapshot& snapshot);
std::string events_frame(std::span<const EventRef> events);
std::string pong_frame(double client_ms, double server_ms);
std::string error_frame(std::string_view message);

// The command a browser message becomes: nothing for a message without text (white space only);
// an error text for a command the worker would refuse as too long.
std::variant<std::monostate, agent_runtime::RuntimeCommand, std::string> runtime_command(const ClientCommand& command);

// The largest message a page sends a session: twice the longest command the worker takes, so a
// command somewhat too long is refused by name rather than cut off.
inline constexpr std::size_t kClientMessageLimit = 2 * agent_runtime::worker::kMaxRequestLine;

// Runs one upgraded socket until the client leaves, a frame cannot be sent, or the session's
// broadcast closes. Never throws; never stops or changes the session.
async::Task<void> serve_socket(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<AgentSession> session,
                               std::uint64_t after);

}  // namespace zorvane::app::agent_sessions
