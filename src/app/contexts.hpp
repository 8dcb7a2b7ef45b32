#pragma once

// What each feature's handlers get of the app's state: the narrow context its routes take,
// built from the state once the state is complete.

#include "app/account/context.hpp"
#include "app/previews/sessions.hpp"
#include "app/realtime/routes.hpp"
#include "app/runs/context.hpp"
#include "app/state.hpp"
#include "app/terminals/routes.hpp"
#include "app/ui_bridge/routes.hpp"
#include "app/workspace/routes.hpp"

namespace zorvane::app {

workspace::ContextRef workspace_context(const AppState& state);
ui_bridge::ContextRef ui_bridge_context(const AppState& state);
realtime::ContextRef realtime_context(const AppState& state);
terminals::ContextRef terminals_context(const AppState& state);
runs::ContextRef runs_context(const AppState& state);
// Publishes "sessions.changed" on the state's bus; a closed session's kept connections go with it.
previews::SessionContext previews_context(const AppState& state);
account::ContextRef account_context(const AppState& state);

}  // namespace zorvane::app
