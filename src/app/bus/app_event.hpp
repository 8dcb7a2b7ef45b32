#pragma once

// What the app's event bus carries to browsers: one name per kind of change, sent by the part of
// the app that made the change and forwarded unchanged (json::enum_name gives the name). Below
// the app, so that the parts which publish and the realtime stream which forwards share it.
// The page's code lists the same names (ui/app/src/live/events.ts); a test holds the two equal.

#include "async/broadcast.hpp"
#include "json/codec.hpp"

#include <cstddef>
#include <cstdint>

namespace zorvane::app {

enum class AppEvent : std::uint8_t { RuntimeChanged, RunsChanged, AgentSessionsChanged, SessionsChanged };
ZORVANE_ENUM(AppEvent, "runtime.changed", "runs.changed", "agent-sessions.changed", "sessions.changed")

// Publishers send and never wait; a subscriber more than 64 names behind is told once it lagged.
inline constexpr std::size_t kEventBusCapacity = 64;
using EventBus = async::Broadcast<AppEvent>;

}  // namespace zorvane::app
