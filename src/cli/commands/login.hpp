/*
 * Arguments of login: only the cloud arguments, which carry the origin.
 */
#pragma once

#include "cli/cloud_origin.hpp"

namespace zorvane::cli::commands {

struct LoginArgs {
  CloudArgs cloud;
  bool operator==(const LoginArgs&) const = default;
};

}  // namespace zorvane::cli::commands
