#pragma once

// The web previews' rows: whether an HTML file of the workspace is a Vite entry, and opening one
// on the project's own dev server as a session of the session map.

#include "app/previews/sessions.hpp"
#include "app/route/row.hpp"

#include <span>

namespace zorvane::app::previews {

std::span<const route::Row<SessionContext>> web_preview_routes();

}  // namespace zorvane::app::previews
