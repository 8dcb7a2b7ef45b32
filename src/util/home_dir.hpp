#pragma once

#include <filesystem>

namespace zorvane::util {

// The program's home directory: ZORVANE_HOME exactly as set (even empty), else $HOME/.zorvane.
// Throws util::Error "user home is unavailable; set ZORVANE_HOME".
std::filesystem::path zorvane_home_dir();

}  // namespace zorvane::util
