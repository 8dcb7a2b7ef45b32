#pragma once

// What a client may know about one runtime (a terminal or an agent session) of the daemon.

#include "json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvane::daemon::protocol {

enum class RuntimeKind : std::uint8_t { Terminal, Agent };
ZORVANE_ENUM(RuntimeKind, "terminal", "agent")

enum class RuntimeState : std::uint8_t { Starting, Running, Stopping, Exited, Failed };
ZORVANE_ENUM(RuntimeState, "starting", "running", "stopping", "exited", "failed")

enum class TerminalActivity : std::uint8_t { Idle, Working };
ZORVANE_ENUM(TerminalActivity, "idle", "working")

// Capitalised names for diagnostics: "Running", "Idle".
std::string_view display_text(RuntimeState state);
std::string_view display_text(TerminalActivity activity);

struct RuntimeAgent {
  std::string provider;
  std::optional<std::string> session_id;
  bool operator==(const RuntimeAgent&) const = default;
  ZORVANE_RECORD(RuntimeAgent, ZORVANE_FIELD(provider), ZORVANE_FIELD(session_id))
};

struct RuntimeDescriptor {
  std::string runtime_id;
  RuntimeKind kind = RuntimeKind::Terminal;
  RuntimeState state = RuntimeState::Starting;
  std::string title;
  // The window title the terminal's program last set, cleaned.
  std::optional<std::string> terminal_title;
  // Compared byte for byte, never normalised.
  std::string cwd;
  std::optional<TerminalActivity> terminal_activity;
  std::optional<RuntimeAgent> agent;
  bool operator==(const RuntimeDescriptor&) const = default;
  ZORVANE_RECORD(RuntimeDescriptor, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(kind), ZORVANE_FIELD(state),
                 ZORVANE_FIELD(title), ZORVANE_FIELD(terminal_title), ZORVANE_FIELD(cwd),
                 ZORVANE_FIELD(terminal_activity), ZORVANE_FIELD(agent))
};

}  // namespace zorvane::daemon::protocol
