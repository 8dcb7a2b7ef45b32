#pragma once

// Finding and opening the desktop application, a separate program that `desktop` starts.

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::cli {

// ZORVANE_DESKTOP_BIN when set (even empty), else the first existing regular file among
// "Zorvane" and "zorvane-desktop" beside the running executable, ~/Applications and
// /Applications app bundles, never the running executable itself. Throws util::Error
// "ZORVANE_DESKTOP_BIN does not point to a file: {}", "failed to locate Zorvane: {}" or
// "could not find the Zorvane desktop app; set ZORVANE_DESKTOP_BIN to its executable".
std::filesystem::path find_desktop_app();

// Starts it without arguments, output discarded, not waited for. Throws util::Error
// "failed to open Zorvane desktop app '{}': {}".
void open_desktop_app(const std::filesystem::path& app);

}  // namespace zorvane::cli
