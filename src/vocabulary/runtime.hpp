#pragma once

// The words for a runtime (a terminal or an agent session of the daemon), shared by the daemon
// protocol, the daemon's catalogue and the account sent to the control service.

#include "json/codec.hpp"

#include <cstdint>
#include <string_view>

namespace zorvane::vocabulary {

enum class RuntimeKind : std::uint8_t { Terminal, Agent };
ZORVANE_ENUM(RuntimeKind, "terminal", "agent")

enum class RuntimeState : std::uint8_t { Starting, Running, Stopping, Exited, Failed };
ZORVANE_ENUM(RuntimeState, "starting", "running", "stopping", "exited", "failed")

enum class TerminalActivity : std::uint8_t { Idle, Working };
ZORVANE_ENUM(TerminalActivity, "idle", "working")

// Capitalised names for diagnostics: "Running", "Idle".
std::string_view display_text(RuntimeState state);
std::string_view display_text(TerminalActivity activity);

}  // namespace zorvane::vocabulary
