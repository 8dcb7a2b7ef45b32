/*
 * Fields of the app command: workspace root, preferred port, host and whether to skip opening the
 * browser.
 */
#pragma once

#include "cli/values.hpp"

#include <cstdint>
#include <string>

namespace zorvane::cli::commands {

struct AppArgs {
  PathArg root;
  std::uint16_t port = 0;
  std::string host;
  bool no_open = false;
  bool operator==(const AppArgs&) const = default;
};

}  // namespace zorvane::cli::commands
