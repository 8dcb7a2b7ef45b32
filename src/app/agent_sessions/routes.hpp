#pragma once

// The agent sessions API's rows: list, create, attach, the session WebSocket, live artifacts and
// stop. The work is app/agent_sessions'; these handlers read the request and write the answer.

#include "app/agent_sessions/sessions.hpp"
#include "app/route/row.hpp"

#include <memory>
#include <span>

namespace zorvane::app::agent_sessions {

std::span<const route::Row<std::shared_ptr<AgentSessions>>> routes();

}  // namespace zorvane::app::agent_sessions
