#pragma once

#include <filesystem>

namespace zorvane::daemon_api::client {

// The executable to start a daemon from: ZORVANE_BIN when set and not empty (it must name a
// file), else the running executable when its file stem is "zorvane", else the first "zorvane"
// file on PATH. Throws util::Error:
//   "ZORVANE_BIN does not name a file: {path}"
//   "daemon is not running and PATH is unavailable; set ZORVANE_BIN"
//   "daemon is not running and the zorvane CLI was not found in PATH; set ZORVANE_BIN"
std::filesystem::path find_zorvane_executable();

}  // namespace zorvane::daemon_api::client
