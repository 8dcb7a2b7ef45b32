#pragma once

// The naming rule for active run ids, shared by the daemon's registry and its clients.

#include <filesystem>
#include <string>

namespace zorvane::daemon_api::protocol {

// "active:" + lower-case hex SHA-256 of the run file's canonical path (the path as passed when it
// cannot be made canonical; invalid UTF-8 as U+FFFD). The daemon keys registered runs by it.
std::string active_run_id_for_file(const std::filesystem::path& run_file);

}  // namespace zorvane::daemon_api::protocol
