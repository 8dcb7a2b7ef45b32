#pragma once

#include "cli/values.hpp"
#include "daemon_api/protocol/terminal.hpp"
#include "terminal_cli/local_terminal.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zorvane::cli::commands {

struct TerminalArgs {
  std::optional<std::string> name;
  PathArg cwd;
  bool detach = false;
  std::vector<std::string> command;
  bool operator==(const TerminalArgs&) const = default;
};

// The `create_terminal` request: the working directory made canonical, the name checked, the
// command words quoted for the shell. Throws util::Error.
daemon_api::protocol::CreateTerminalRequest terminal_request(const TerminalArgs& args, terminal_cli::TerminalSize size);

// What `terminal --detach` prints for the new terminal.
std::string started_lines(const daemon_api::protocol::RuntimeDescriptor& runtime);

}  // namespace zorvane::cli::commands
