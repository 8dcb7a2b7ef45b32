#pragma once

#include <string_view>

namespace zorvane::daemon::server {

// The version the daemon reports in welcome, status and daemon.json.
inline constexpr std::string_view kDaemonVersion = ZORVANE_VERSION;

}  // namespace zorvane::daemon::server
