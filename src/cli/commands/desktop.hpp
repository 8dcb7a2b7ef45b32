/*
 * Arguments of desktop: the workspace root, which defaults to the current folder.
 */
#pragma once

#include "cli/values.hpp"

namespace zorvane::cli::commands {

struct DesktopArgs {
  PathArg root;
  bool operator==(const DesktopArgs&) const = default;
};

}  // namespace zorvane::cli::commands
