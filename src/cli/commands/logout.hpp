/*
 * Arguments of logout: there are none, so the struct is empty.
 */
#pragma once

namespace zorvane::cli::commands {

struct LogoutArgs {
  bool operator==(const LogoutArgs&) const = default;
};

}  // namespace zorvane::cli::commands
