/*
 * Parsed arguments of a command: a path, an optional name and version, and an install policy that
 * starts as Prompt; equality compares every member.
 */
#pragma once

#include "cli/values.hpp"
#include "vocabulary/install_policy.hpp"

#include <optional>
#include <string>

namespace zorvane::cli::commands {

struct ClaudeArgs {
  PathArg path;
  std::optional<std::string> name;
  std::optional<std::string> version;
  vocabulary::InstallPolicy install = vocabulary::InstallPolicy::Prompt;
  bool operator==(const ClaudeArgs&) const = default;
};

}  // namespace zorvane::cli::commands
