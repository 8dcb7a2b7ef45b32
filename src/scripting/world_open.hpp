#pragma once

// A World as a script opens it: its folder found from what the script names (a path or a source)
// and its world.toml read, as the library's record and as JSON.

#include "world_lifecycle/hosted_world.hpp"

#include <filesystem>

namespace zorvane::scripting {

// Not started. Throws util::Error: "failed to resolve world source: {}", "world directory must
// contain world.toml: {dir}", the configuration's own errors, "failed to parse {file}: {}", "failed
// to convert {file} to JSON: {}".
world_lifecycle::HostedWorld open_world(const std::filesystem::path& source);

}  // namespace zorvane::scripting
