/*
 * Arguments of connect: an optional installation name and the cloud arguments.
 */
#pragma once

#include "cli/cloud_origin.hpp"

#include <optional>
#include <string>

namespace zorvane::cli::commands {

struct ConnectArgs {
  std::optional<std::string> name;
  CloudArgs cloud;
  bool operator==(const ConnectArgs&) const = default;
};

}  // namespace zorvane::cli::commands
