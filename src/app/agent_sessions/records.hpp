#pragma once

// What the browser is shown of an agent session: its summary (AgentSessionInfo) with the
// provider's capabilities and where it stands. Written compact, keys in declaration order, an
// absent detail or status left out, times as doubles that always carry a fraction (0.0).

#include "agent_runtime/session_records.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::app::agent_sessions {

enum class SessionLifecycle : std::uint8_t { Starting, Ready, Failed };
ZORVANE_ENUM(SessionLifecycle, "starting", "ready", "failed")

struct Capabilities {
  bool can_send = true;
  bool can_interrupt = true;
  bool can_steer_while_working = true;
  bool has_message_deltas = true;
  bool has_tool_events = true;
  bool has_permissions = true;
  bool has_usage = true;
  bool can_rewind = false;
  std::vector<agent_runtime::RewindMode> rewind_modes;
  bool operator==(const Capabilities&) const = default;
  ZORVANE_RECORD(Capabilities, ZORVANE_FIELD(can_send), ZORVANE_FIELD(can_interrupt),
                 ZORVANE_FIELD(can_steer_while_working), ZORVANE_FIELD(has_message_deltas),
                 ZORVANE_FIELD(has_tool_events), ZORVANE_FIELD(has_permissions), ZORVANE_FIELD(has_usage),
                 ZORVANE_FIELD(can_rewind), ZORVANE_FIELD(rewind_modes))
};

// Only Claude rewinds; every provider can do the rest.
Capabilities capabilities_for(std::string_view provider);

struct AgentSessionInfo {
  std::string id;
  std::string name;
  std::string provider;
  Capabilities capabilities;
  SessionLifecycle lifecycle = SessionLifecycle::Ready;
  // Milliseconds since the epoch; 0 for a session found by discovery.
  double created_at_ms = 0;
  std::optional<std::string> detail;
  std::optional<std::string> status;
  bool operator==(const AgentSessionInfo&) const = default;
  ZORVANE_RECORD(AgentSessionInfo, ZORVANE_FIELD(id), ZORVANE_FIELD(name), ZORVANE_FIELD(provider),
                 ZORVANE_FIELD(capabilities), ZORVANE_FIELD(lifecycle), ZORVANE_FIELD(created_at_ms),
                 ZORVANE_FIELD(detail), ZORVANE_FIELD(status))
};

// A live session's summary: capabilities by its provider, "ready", no detail or status.
AgentSessionInfo ready_info(std::string id, std::string name, std::string provider, double created_at_ms);

// Where a session's image artifact is served: /api/agent-sessions/{id}/artifacts/{artifact id},
// both parts percent-encoded by util::url_component.
std::string live_artifact_url(std::string_view session_id, std::string_view artifact_id);

}  // namespace zorvane::app::agent_sessions
