#pragma once

#include "cli/command_line.hpp"

namespace zorvane::cli {

// Runs the one branch the command line selected; returns the process's exit status.
int dispatch(Cli cli);

// Prints "Error: {message}" on standard error and ends the process with status 1.
[[noreturn]] void exit_error(const std::string& message);

}  // namespace zorvane::cli
