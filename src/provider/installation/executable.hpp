#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvane::provider::installation {

// The canonical path of the first regular file (after following links) named `name` in the
// folders of PATH, in order; nothing without PATH, when no folder has one, or when the first one
// found cannot be canonicalised. Execute permission is not looked at.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// True when some folder of PATH holds `name` (any kind of file).
bool exists_on_path(const std::string& name);

// The canonical path of a usable program: a bare name is looked up with find_on_path, any other
// path canonicalised against the working directory; it must be a non-empty regular file with an
// execute bit. Throws util::Error: "agent binary '{}' was not found in PATH", "agent binary was
// not found at {}: {}", "failed to inspect {}: {}", "agent binary is not a non-empty file: {}",
// "agent binary is not executable: {}".
std::filesystem::path canonical_executable(const std::filesystem::path& path);

}  // namespace zorvane::provider::installation
