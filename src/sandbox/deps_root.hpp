#pragma once

#include "world/config.hpp"

#include <filesystem>
#include <optional>

namespace zorvane::sandbox {

// The host directory of extra programs and libraries mounted at /sandbox-deps, first rule that
// applies: the world's `deps_root`; SANDBOX_DEPS_ROOT (even empty); none without `needs_socat`;
// else the installation prefix of bwrap and socat when they lie outside "/" and "/usr" (the one
// that does, or the common one; two different ones fail with the three-line message). A
// detected prefix that is, holds or lies in $HOME is refused: mounting it would show the home
// directory inside the sandbox. Throws util::Error.
std::optional<std::filesystem::path> detect_sandbox_deps_root(const world::SandboxConfig& config, bool needs_socat);

// The installation prefix of a program: the parent of the directory of its canonical path
// (/usr/bin/bwrap gives /usr; /bwrap gives "/"). Throws util::Error "failed to canonicalize {}:
// {}" or "failed to find parent directory for {}".
std::filesystem::path program_prefix_root(const std::filesystem::path& program);

// False for "/" and "/usr" (by components), true for every other path.
bool non_system_prefix(const std::filesystem::path& path);

}  // namespace zorvane::sandbox
