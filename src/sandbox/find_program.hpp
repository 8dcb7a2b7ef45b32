#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zorvane::sandbox {

// The first `name` found on PATH (any file type, links followed), searching only absolute
// entries: an empty or relative entry would search the current directory, which may be an
// agent's workspace. Throws util::Error "{label} was not found in PATH". Reads PATH and the file
// system at each call; nothing is cached.
std::filesystem::path find_program(std::string_view name, std::string_view label);

// Every match of `name` on PATH, in PATH order, by the same rules; empty when PATH is unset.
std::vector<std::filesystem::path> programs_on_path(std::string_view name);

inline constexpr std::string_view kBwrapLabel = "bubblewrap (bwrap)";
inline constexpr std::string_view kSlirpLabel = "slirp4netns for the sandbox's network";
inline constexpr std::string_view kSocatLabel = "socat for Claude Code's native Linux sandbox";

}  // namespace zorvane::sandbox
