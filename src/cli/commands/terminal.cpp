// `terminal`: create a persistent terminal and attach to it, or leave it running with --detach.
#include "cli/commands/terminal.hpp"

#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/runtime_session.hpp"
#include "terminal_cli/attach.hpp"
#include "terminal_cli/short_id.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/shell_quote.hpp"
#include "util/whitespace.hpp"

#include <filesystem>
#include <system_error>

namespace zorvane::cli::commands {

namespace fs = std::filesystem;
namespace protocol = daemon_api::protocol;

namespace terminal_cmd {
namespace {

using args::Arg;

args::Command spec() {
  return command(
      "terminal", "Create a persistent terminal",
      {text(Arg::option("name", "NAME")).with_help("Display name used by list and attach"),
       path(Arg::option("cwd", "CWD")).with_default(".").with_help("Working directory for the new terminal"),
       Arg::flag("detach").with_help("Create the terminal without attaching to it"),
       text(Arg::trailing("command", "COMMAND")).with_help("Command and arguments to run instead of a login shell")});
}

int run(TerminalArgs& args) {
  // Whether this run will attach is passed to the session, so a --detach run opens it as `stop`
  // does.
  RuntimeSession session = open_runtime_session(!args.detach);
  // Checked before anything is created, so a caller without a terminal leaves nothing behind.
  if (!args.detach) util::or_exit([] { terminal_cli::require_interactive(); });
  // The request is built before anything is sent, so a bad --cwd or a blank --name fails without
  // creating a terminal. The pty rows and columns come from the caller's terminal.
  protocol::CreateTerminalRequest request =
      util::or_exit([&] { return terminal_request(args, terminal_cli::terminal_pty_size()); });
  // This is the create request itself. An error reply or a lost connection ends the process
  // through or_exit.
  const protocol::RuntimeDescriptor runtime =
      util::or_exit([&] { return session.client.request(std::move(request)).runtime; });
  if (args.detach) {
    print_out(started_lines(runtime));
    return 0;
  }
  // Without --detach, the caller's terminal is handed to the new runtime right away, and nothing
  // is printed here.
  attach_and_report(session.paths, runtime.runtime_id, false);
  return 0;
}

Invocation read(args::Matches& m) {
  TerminalArgs t;
  t.name = m.take_one("name");
  // cwd defaults to ".", so required always finds a value here.
  t.cwd = required(m, "cwd");
  // A missing --detach flag reads as false, so the run attaches.
  t.detach = flag(m, "detach");
  t.command = m.take_all("command");
  return Invocation(std::move(t), run);
}

}  // namespace
}  // namespace terminal_cmd

extern const CommandDef terminal_command{terminal_cmd::spec, terminal_cmd::read};

protocol::CreateTerminalRequest terminal_request(const TerminalArgs& args, terminal_cli::TerminalSize size) {
  std::error_code ec;
  // canonical resolves "." and symlinks and fails on a missing path, so the daemon receives an
  // absolute path that exists.
  const fs::path cwd = fs::canonical(fs::path(args.cwd), ec);
  if (ec) {
    throw util::Error("failed to open terminal working directory '" + args.cwd +
                      "': " + util::os_error_text(ec.value()));
  }
  // canonical also succeeds for regular files, so this check rejects a --cwd that names a file.
  if (!fs::is_directory(cwd, ec)) throw util::Error("terminal working directory is not a directory: " + cwd.string());
  // A name made only of whitespace is refused; an absent name is passed on as absent.
  if (args.name && util::is_blank(*args.name)) throw util::Error("terminal name cannot be empty");
  protocol::CreateTerminalRequest request;
  request.cwd = cwd.string();
  request.title = args.name;
  // With no trailing command, the request's command stays unset, and the option help says a login
  // shell runs instead.
  if (!args.command.empty()) {
    std::string command;
    // Each word is quoted for the shell and joined with single spaces, so ["ls", "my dir"] stays
    // two arguments when the shell splits the string again.
    for (const std::string& word : args.command) {
      if (!command.empty()) command += ' ';
      command += util::shell_quote(word);
    }
    request.command = std::move(command);
  }
  request.rows = size.rows;
  request.cols = size.cols;
  return request;
}

std::string started_lines(const protocol::RuntimeDescriptor& runtime) {
  const std::string id(terminal_cli::short_id(runtime.runtime_id));
  // The short id is printed twice: once to name the terminal, and once inside a ready-to-paste
  // attach command.
  return "started " + id + " " + runtime.title + "\nattach with: zorvane attach " + id + "\n";
}

}  // namespace zorvane::cli::commands
