/*
 * Holds the parsed `sandbox-network` arguments: the slirp4netns path and the bwrap command words,
 * passed through unchanged.
 */
#pragma once

#include "cli/values.hpp"

#include <string>
#include <vector>

namespace zorvane::cli::commands {

struct SandboxNetworkArgs {
  PathArg slirp4netns;
  std::vector<std::string> bwrap;
  bool operator==(const SandboxNetworkArgs&) const = default;
};

}  // namespace zorvane::cli::commands
