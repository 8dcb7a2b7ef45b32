#pragma once

// What the app's event bus carries to browsers: one name per kind of change, sent by the part of
// the app that made the change and forwarded unchanged (json::enum_name gives the name).

#include "json/codec.hpp"

#include <cstdint>

namespace zorvane::app {

enum class AppEvent : std::uint8_t { RuntimeChanged, RunsChanged, AgentSessionsChanged, SessionsChanged };
ZORVANE_ENUM(AppEvent, "runtime.changed", "runs.changed", "agent-sessions.changed", "sessions.changed")

}  // namespace zorvane::app
