/*
 * Arguments of the handoff import: the socket path and the token text, which is either the token
 * itself or "fd:N".
 */
#pragma once

#include "cli/values.hpp"

#include <string>

namespace zorvane::cli::commands {

struct DaemonHandoffImportArgs {
  PathArg socket;
  std::string token;
  bool operator==(const DaemonHandoffImportArgs&) const = default;
};

}  // namespace zorvane::cli::commands
