#pragma once

// What a client may know about one runtime (a terminal or an agent session) of the daemon.

#include "json/codec.hpp"
#include "vocabulary/runtime.hpp"

#include <optional>
#include <string>

namespace zorvane::daemon_api::protocol {

struct RuntimeAgent {
  std::string provider;
  std::optional<std::string> session_id;
  bool operator==(const RuntimeAgent&) const = default;
  ZORVANE_RECORD(RuntimeAgent, ZORVANE_FIELD(provider), ZORVANE_FIELD(session_id))
};

struct RuntimeDescriptor {
  std::string runtime_id;
  vocabulary::RuntimeKind kind = vocabulary::RuntimeKind::Terminal;
  vocabulary::RuntimeState state = vocabulary::RuntimeState::Starting;
  std::string title;
  // The window title the terminal's program last set, cleaned.
  std::optional<std::string> terminal_title;
  // Compared byte for byte, never normalised.
  std::string cwd;
  std::optional<vocabulary::TerminalActivity> terminal_activity;
  std::optional<RuntimeAgent> agent;
  bool operator==(const RuntimeDescriptor&) const = default;
  ZORVANE_RECORD(RuntimeDescriptor, ZORVANE_FIELD(runtime_id), ZORVANE_FIELD(kind), ZORVANE_FIELD(state),
                 ZORVANE_FIELD(title), ZORVANE_FIELD(terminal_title), ZORVANE_FIELD(cwd),
                 ZORVANE_FIELD(terminal_activity), ZORVANE_FIELD(agent))
};

}  // namespace zorvane::daemon_api::protocol
