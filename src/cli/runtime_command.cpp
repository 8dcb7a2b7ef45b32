/*
 * Implements list, terminal, attach and stop against the daemon. run_runtime_command checks
 * nesting for attaching commands, finds the directories, starts the daemon if needed and connects,
 * then Subcommand performs the chosen one. The output builders and terminal_request throw rather
 * than exit, so they work on any open connection. Subcommand wraps each of them in or_exit, so a
 * failure ends the process with its message.
 */
#include "cli/runtime_command.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/output.hpp"
#include "cli/runtime_view.hpp"
#include "cli/shell_quote.hpp"
#include "daemon/client/launcher.hpp"
#include "daemon/paths/daemon_paths.hpp"
#include "terminal_cli/attach.hpp"
#include "terminal_cli/resolve.hpp"
#include "terminal_cli/short_id.hpp"
#include "util/error.hpp"
#include "util/exit.hpp"
#include "util/whitespace.hpp"

namespace zorvane::cli {

namespace fs = std::filesystem;
namespace protocol = daemon::protocol;
using daemon::client::DaemonClient;

namespace {

// Attaches until the session ends and says how it ended.
void attach_and_report(const daemon::paths::DaemonPaths& paths, std::string runtime_id, bool read_only) {
  // Blocks for the whole attached session; only the way it ended then decides which line goes to
  // standard error.
  const terminal_cli::AttachExit exit =
      util::or_exit([&] { return terminal_cli::attach_blocking(paths, std::move(runtime_id), read_only); });
  std::fputs(exit == terminal_cli::AttachExit::Detached ? "\ndetached\n" : "\nterminal session ended\n", stderr);
  std::fflush(stderr);
}

// Holds references to the caller's paths and client, so it must not outlive run_runtime_command's
// locals.
struct Subcommand {
  const daemon::paths::DaemonPaths& paths;
  DaemonClient& client;

  void operator()(const ListArgs& args) const { print_out(util::or_exit([&] { return list_output(client, args); })); }

  void operator()(const TerminalArgs& args) const {
    // Checked before anything is created, so a caller without a terminal leaves nothing behind.
    if (!args.detach) util::or_exit([] { terminal_cli::require_interactive(); });
    protocol::CreateTerminalRequest request =
        util::or_exit([&] { return terminal_request(args, terminal_cli::terminal_pty_size()); });
    // The terminal exists on the daemon from here on, even if attaching later fails.
    const protocol::RuntimeDescriptor runtime = util::or_exit([&] { return client.create_terminal(std::move(request)); });
    if (args.detach) {
      print_out(started_lines(runtime));
      return;
    }
    attach_and_report(paths, runtime.runtime_id, false);
  }

  void operator()(const AttachArgs& args) const {
    const protocol::RuntimeDescriptor runtime =
        util::or_exit([&] { return terminal_cli::resolve_terminal(client.list_runtimes(), args.target); });
    attach_and_report(paths, runtime.runtime_id, args.read_only);
  }

  void operator()(const StopArgs& args) const { print_out(util::or_exit([&] { return stop_output(client, args); })); }
};

// True for attach and for terminal without --detach, the two cases that take over the user's
// terminal.
bool attaches(const RuntimeCommand& command) {
  if (std::holds_alternative<AttachArgs>(command)) return true;
  const auto* terminal = std::get_if<TerminalArgs>(&command);
  return terminal != nullptr && !terminal->detach;
}

}  // namespace

std::string list_output(DaemonClient& client, const ListArgs& args) {
  const std::vector<protocol::RuntimeDescriptor> runtimes = client.list_runtimes();
  return args.json ? runtime_json(runtimes) : runtime_table(runtimes);
}

std::string stop_output(DaemonClient& client, const StopArgs& args) {
  const protocol::RuntimeDescriptor runtime = terminal_cli::resolve_terminal(client.list_runtimes(), args.target);
  // A false answer from the daemon becomes an error, so the stopped line is printed only when a
  // stop happened.
  if (!client.stop_runtime(runtime.runtime_id)) throw util::Error("runtime is no longer running");
  return "stopped " + std::string(terminal_cli::short_id(runtime.runtime_id)) + " " + runtime.title + "\n";
}

protocol::CreateTerminalRequest terminal_request(const TerminalArgs& args, terminal_cli::TerminalSize size) {
  std::error_code ec;
  // Resolves a relative path against the current directory and follows symlinks; a missing folder
  // fails here with the system's error text.
  const fs::path cwd = fs::canonical(fs::path(args.cwd), ec);
  if (ec) {
    throw util::Error("failed to open terminal working directory '" + args.cwd + "': " +
                      util::os_error_text(ec.value()));
  }
  if (!fs::is_directory(cwd, ec)) throw util::Error("terminal working directory is not a directory: " + cwd.string());
  // An absent name is allowed; a present one made only of whitespace is not.
  if (args.name && util::is_blank(*args.name)) throw util::Error("terminal name cannot be empty");
  protocol::CreateTerminalRequest request;
  request.cwd = cwd.string();
  request.title = args.name;
  // Each word is quoted separately and joined with single spaces, so ["ls", "my dir"] reaches the
  // daemon as two quoted words in one string; with no words request.command is left as
  // constructed.
  if (!args.command.empty()) {
    std::string command;
    for (const std::string& word : args.command) {
      if (!command.empty()) command += ' ';
      command += shell_quote(word);
    }
    request.command = std::move(command);
  }
  request.rows = size.rows;
  request.cols = size.cols;
  return request;
}

// The short id appears twice: once to identify the terminal, and once in the attach command the
// user can paste.
std::string started_lines(const protocol::RuntimeDescriptor& runtime) {
  const std::string id(terminal_cli::short_id(runtime.runtime_id));
  return "started " + id + " " + runtime.title + "\nattach with: zorvane attach " + id + "\n";
}

void run_runtime_command(RuntimeCommand command) {
  // Checked before the daemon is started or contacted, so a nested attach fails without starting
  // anything.
  if (attaches(command)) util::or_exit([] { terminal_cli::require_not_nested(); });
  const daemon::paths::DaemonPaths paths = util::or_exit([] { return daemon::paths::DaemonPaths::discover(); });
  // Every runtime command starts the daemon when none answers.
  util::or_exit([&] { daemon::client::ensure(paths); });
  DaemonClient client = util::or_exit([&] { return DaemonClient::connect(paths); });
  std::visit(Subcommand{paths, client}, command);
}

}  // namespace zorvane::cli
