#pragma once

#include "util/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::daemon::terminal {

// The program a terminal runs and its arguments.
struct ShellCommand {
  std::string program;
  std::vector<std::string> args;
};

// The daemon's SHELL (when set to non-empty valid UTF-8) or "/bin/sh"; alone without a command,
// else with "-lc" and the command so that the shell reads its login profile.
ShellCommand terminal_shell_command(const std::optional<std::string>& command);

// Starts the command on a PTY's slave side as the leader of a new session and process group
// (its process id is the group id) with the slave as controlling terminal, in `cwd`, with the
// daemon's environment plus the terminal variables. A destroyed Child that was never waited for
// kills its group and reaps it, so a terminal that fails to start leaves no program behind.
// Throws util::IoError.
util::Child spawn_on_pty(const ShellCommand& command, const std::filesystem::path& cwd, int slave_fd,
                         std::string_view runtime_id);

}  // namespace zorvane::daemon::terminal
