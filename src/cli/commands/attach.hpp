/*
 * Record for attach: the terminal target and whether to attach read-only.
 */
#pragma once

#include <string>

namespace zorvane::cli::commands {

struct AttachArgs {
  std::string target;
  bool read_only = false;
  bool operator==(const AttachArgs&) const = default;
};

}  // namespace zorvane::cli::commands
