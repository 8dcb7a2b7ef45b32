#pragma once

// The UI bridge's rows: the agents' guide, join, observe and input, and the browser's socket.

#include "app/route/row.hpp"
#include "app/ui_bridge/bridge.hpp"

#include <memory>
#include <span>

namespace zorvane::app::ui_bridge {

// What the routes use of the app.
struct Context {
  std::shared_ptr<UiBridge> ui_bridge;
};
using ContextRef = std::shared_ptr<const Context>;

std::span<const route::Row<ContextRef>> routes();

}  // namespace zorvane::app::ui_bridge
