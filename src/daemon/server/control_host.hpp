#pragma once

// The daemon as the control link sees it (daemon/control/link.hpp).

#include "daemon/control/link.hpp"
#include "daemon/server/state.hpp"

#include <memory>

namespace zorvane::daemon::server {

std::shared_ptr<control::ControlHost> control_host(SharedState state);

}  // namespace zorvane::daemon::server
