/*
 * Holds the parsed `sandbox-port` arguments: the port served inside the namespace, the Unix socket
 * it forwards to, and the program words.
 */
#pragma once

#include "cli/values.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvane::cli::commands {

struct SandboxPortArgs {
  std::uint16_t port = 0;
  PathArg socket;
  std::vector<std::string> command;
  bool operator==(const SandboxPortArgs&) const = default;
};

}  // namespace zorvane::cli::commands
