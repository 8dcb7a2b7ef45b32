#pragma once

// The rows of the world, replay and recording sessions (app/sessions), the watch for their ended
// children, and the close of every session when the app ends.

#include "app/route/row.hpp"
#include "app/state.hpp"
#include "async/asio.hpp"

#include <memory>
#include <span>

namespace zorvane::app {

std::span<const RouteRow> preview_session_routes();

// Starts, on `loop`, the watch that finishes the sessions whose child ended by itself, for the life
// of the process.
void spawn_session_end_watch(asio::any_io_executor loop, std::shared_ptr<const AppState> state);

// Stops every session's child and every open under way, one after another.
async::Task<void> close_all_sessions(std::shared_ptr<const AppState> state);

}  // namespace zorvane::app
