#pragma once

// The agent sessions API's rows: list, create, attach, the session WebSocket, live artifacts and
// stop. The work is app/agent_sessions'; these handlers read the request and write the answer.

#include "app/route/row.hpp"

#include <span>

namespace zorvane::app {

std::span<const RouteRow> agent_session_routes();

}  // namespace zorvane::app
