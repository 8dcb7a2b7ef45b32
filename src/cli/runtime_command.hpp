#pragma once

#include <string>
#include <variant>

#include "cli/command_line.hpp"
#include "daemon/client/daemon_client.hpp"
#include "daemon/protocol/terminal.hpp"
#include "terminal_cli/local_terminal.hpp"

namespace zorvane::cli {

// The four subcommands that manage the daemon's persistent terminals.
using RuntimeCommand = std::variant<ListArgs, TerminalArgs, AttachArgs, StopArgs>;

// Runs one of them: starts the daemon when none answers, performs the subcommand and returns;
// every failure ends the process through exit_error.
void run_runtime_command(RuntimeCommand command);

// `list` on an open connection: the table or the JSON array to print. Throws on failure.
std::string list_output(daemon::client::DaemonClient& client, const ListArgs& args);

// `stop` on an open connection: "stopped {short id} {title}" and a line feed. Throws on failure,
// with "runtime is no longer running" when the daemon had nothing to stop.
std::string stop_output(daemon::client::DaemonClient& client, const StopArgs& args);

// The `create_terminal` request for `terminal`: the working directory made canonical, the name
// checked, the command words quoted for the shell. Throws util::Error.
daemon::protocol::CreateTerminalRequest terminal_request(const TerminalArgs& args, terminal_cli::TerminalSize size);

// What `terminal --detach` prints for the new terminal.
std::string started_lines(const daemon::protocol::RuntimeDescriptor& runtime);

}  // namespace zorvane::cli
