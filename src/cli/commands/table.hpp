#pragma once

#include "cli/command.hpp"

#include <span>

namespace zorvane::cli::commands {

// Every command, in the order help lists them.
std::span<const CommandDef* const> command_table();

}  // namespace zorvane::cli::commands
