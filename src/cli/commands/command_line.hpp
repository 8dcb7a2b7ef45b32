#pragma once

// The zorvane command line: the root command (the world run's arguments and the command table)
// and what a parsed line runs.

#include "cli/args/parser.hpp"
#include "cli/command.hpp"
#include "cli/commands/world.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::cli::commands {

struct Cli {
  std::optional<Invocation> command;  // absent: the default world run
  WorldArgs world;
};

// The root command description. Reads ZORVANE_CONTROL_URL (the default of --origin).
args::Command root_command();

// Parses the words after the program name. An Exit carries what to print and the status.
std::variant<Cli, args::Exit> parse_command_line(const std::vector<std::string>& words);

// Runs what the line chose; returns the process's exit status.
int run(Cli cli);

}  // namespace zorvane::cli::commands
