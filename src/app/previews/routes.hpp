#pragma once

// The rows of the world, replay and recording sessions, and the watch for their ended children.

#include "app/previews/sessions.hpp"
#include "app/route/row.hpp"
#include "async/asio.hpp"

#include <span>

namespace zorvane::app::previews {

std::span<const route::Row<SessionContext>> session_routes();

// Starts, on `loop`, the watch that finishes the sessions whose child ended by itself, for the life
// of the process.
void spawn_session_end_watch(asio::any_io_executor loop, SessionContext context);

}  // namespace zorvane::app::previews
