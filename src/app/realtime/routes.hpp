#pragma once

// The realtime event stream's row.

#include "app/bus/app_event.hpp"
#include "app/route/row.hpp"
#include "app/workspace/service.hpp"
#include "async/broadcast.hpp"

#include <memory>
#include <span>

namespace zorvane::app::realtime {

// What the route uses of the app.
struct Context {
  async::Broadcast<AppEvent> events;
  std::shared_ptr<workspace::FileService> files;
};
using ContextRef = std::shared_ptr<const Context>;

std::span<const route::Row<ContextRef>> routes();

}  // namespace zorvane::app::realtime
