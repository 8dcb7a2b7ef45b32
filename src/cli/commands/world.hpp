#pragma once

#include "cli/values.hpp"
#include "vocabulary/install_policy.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane::cli::commands {

// The root's own arguments: what runs when no command is named (a world run).
struct WorldArgs {
  PathArg path = ".";
  std::uint16_t port = 8080;
  bool record = false;
  std::optional<PathArg> record_dir;
  std::optional<PathArg> run_dir;
  std::optional<PathArg> resume;
  std::optional<std::string> agent;
  std::optional<std::string> agent_name;
  std::optional<std::string> model;
  std::optional<std::string> agent_version;
  vocabulary::InstallPolicy agent_install = vocabulary::InstallPolicy::Prompt;
  std::optional<PathArg> agent_dir;
  std::optional<std::string> multiplexer;
  std::optional<std::string> terminal_session;
  std::optional<std::string> terminal_name;
  bool sandbox = false;
  bool operator==(const WorldArgs&) const = default;
};

std::vector<args::Arg> world_args();
WorldArgs read_world(args::Matches& matches);
// Runs the world named by the arguments to its end; returns the exit status.
int run_world(WorldArgs& args);

}  // namespace zorvane::cli::commands
