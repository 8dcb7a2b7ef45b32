#pragma once

#include "cli/command_line.hpp"
#include "util/exit.hpp"

namespace zorvane::cli {

// Runs the one branch the command line selected; returns the process's exit status.
int dispatch(Cli cli);

}  // namespace zorvane::cli
