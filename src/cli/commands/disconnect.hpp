/*
 * Arguments of disconnect: there are none, so the struct is empty and any two compare equal.
 */
#pragma once

namespace zorvane::cli::commands {

struct DisconnectArgs {
  bool operator==(const DisconnectArgs&) const = default;
};

}  // namespace zorvane::cli::commands
