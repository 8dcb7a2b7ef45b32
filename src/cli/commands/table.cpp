// The command table. Adding a command: a file of its own in this folder, its spec, read and run in
// `namespace <name>_cmd` (the folder's files are compiled in batches), defining
// `extern const CommandDef <name>_command{<name>_cmd::spec, <name>_cmd::read};`, and its line below.
#include "cli/commands/table.hpp"

namespace zorvane::cli::commands {

extern const CommandDef app_command, desktop_command, status_command, login_command, logout_command, connect_command,
    disconnect_command, runs_command, auth_command, claude_command, list_command, terminal_command, attach_command,
    stop_command, daemon_command, daemon_handoff_import_command, agent_session_worker_command,
    file_watcher_worker_command, sandbox_network_command, sandbox_port_command;

std::span<const CommandDef* const> command_table() {
  static const CommandDef* const kTable[] = {
      &app_command,
      &desktop_command,
      &status_command,
      &login_command,
      &logout_command,
      &connect_command,
      &disconnect_command,
      &runs_command,
      &auth_command,
      &claude_command,
      &list_command,
      &terminal_command,
      &attach_command,
      &stop_command,
      &daemon_command,
      &daemon_handoff_import_command,
      &agent_session_worker_command,
      &file_watcher_worker_command,
      &sandbox_network_command,
      &sandbox_port_command,
  };
  return kTable;
}

}  // namespace zorvane::cli::commands
