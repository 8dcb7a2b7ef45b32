/*
 * Holds the `status` flags for verbose diagnostics and JSON output; both are off by default.
 */
#pragma once

namespace zorvane::cli::commands {

struct StatusArgs {
  bool verbose = false;
  bool json = false;
  bool operator==(const StatusArgs&) const = default;
};

}  // namespace zorvane::cli::commands
