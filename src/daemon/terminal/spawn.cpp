/*
 * Picks the shell a terminal runs and starts it on a PTY slave as the leader of a new session.
 */
#include "daemon/terminal/spawn.hpp"

#include "utf8/utf8.hpp"

#include <cstdlib>

namespace zorvane::daemon::terminal {

ShellCommand terminal_shell_command(const std::optional<std::string>& command) {
  ShellCommand shell{"/bin/sh", {}};
  // An unset, empty or non-UTF-8 SHELL keeps /bin/sh.
  if (const char* value = std::getenv("SHELL"); value != nullptr && *value != '\0' && utf8::is_valid(value)) {
    shell.program = value;
  }
  if (command) {
    shell.args = {"-lc", *command};
  }
  return shell;
}

util::Child spawn_on_pty(const ShellCommand& command, const std::filesystem::path& cwd, int slave_fd,
                         std::string_view runtime_id) {
  util::Command process(command.program);
  // The slave fd serves as stdin, stdout and stderr, so all of the program's I/O goes through the
  // PTY.
  process.args(command.args)
      .current_dir(cwd)
      .env("TERM", "xterm-256color")
      .env("COLORTERM", "truecolor")
      .env("ZORVANE_TERMINAL_RUNTIME_ID", std::string(runtime_id))
      .set_stdin(util::Stdio::fd(slave_fd))
      .set_stdout(util::Stdio::fd(slave_fd))
      .set_stderr(util::Stdio::fd(slave_fd))
      .new_session()
      .controlling_terminal()
      .kill_on_drop(util::KillOnDrop::Group);
  return process.spawn();
}

}  // namespace zorvane::daemon::terminal
