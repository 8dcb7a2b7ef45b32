/*
 * Turns the parsed command line into the process's exit status by visiting the selected command
 * with Branch, one overload per alternative. Commands not built yet end the process through
 * not_available. Status and the four runtime commands run their handlers and return 0. Runs and
 * daemon first find the daemon's directories, exiting on failure, and the handoff import never
 * returns.
 */
#include "cli/dispatch.hpp"

#include <string>

#include "cli/daemon_command.hpp"
#include "cli/handoff_import.hpp"
#include "cli/runs_command.hpp"
#include "cli/runtime_command.hpp"
#include "cli/status_command.hpp"
#include "daemon/paths/daemon_paths.hpp"

namespace zorvane::cli {

namespace {

// Ends the process with the error status, which is why the overloads that call it return nothing
// afterwards.
[[noreturn]] void not_available(const std::string& name) {
  util::exit_error("the '" + name + "' command is not available yet in this build");
}

daemon::paths::DaemonPaths discover_paths() {
  return util::or_exit([] { return daemon::paths::DaemonPaths::discover(); });
}

// Moves one of the four runtime argument types into the RuntimeCommand variant; the status is
// always 0 because failures exit inside.
int runtime(RuntimeCommand command) {
  run_runtime_command(std::move(command));
  return 0;
}

struct Branch {
  int operator()(AppArgs&) const { not_available("app"); }
  int operator()(DesktopArgs&) const { not_available("desktop"); }
  int operator()(StatusArgs& args) const {
    run_status(args.verbose, args.json);
    return 0;
  }
  int operator()(LoginArgs&) const { not_available("login"); }
  int operator()(LogoutArgs&) const { not_available("logout"); }
  int operator()(ConnectArgs&) const { not_available("connect"); }
  int operator()(DisconnectArgs&) const { not_available("disconnect"); }
  int operator()(RunsArgs& args) const {
    run_runs_command(discover_paths(), args);
    return 0;
  }
  int operator()(AuthArgs&) const { not_available("auth"); }
  int operator()(ClaudeArgs&) const { not_available("claude"); }
  int operator()(ListArgs& args) const { return runtime(std::move(args)); }
  int operator()(TerminalArgs& args) const { return runtime(std::move(args)); }
  int operator()(AttachArgs& args) const { return runtime(std::move(args)); }
  int operator()(StopArgs& args) const { return runtime(std::move(args)); }
  int operator()(DaemonArgs& args) const {
    // Every subcommand, the hidden daemon role `serve` and `replace` included.
    run_daemon_command(discover_paths(), args);
    return 0;
  }
  int operator()(DaemonHandoffImportArgs& args) const { run_daemon_handoff_import(args); }
  int operator()(AgentSessionWorkerArgs&) const { not_available("agent-session-worker"); }
  int operator()(FileWatcherWorkerArgs&) const { not_available("file-watcher-worker"); }
};

}  // namespace

int dispatch(Cli cli) {
  // An absent subcommand means running a world, which this build rejects.
  if (!cli.command) util::exit_error("running a world is not available yet in this build");
  return std::visit(Branch{}, *cli.command);
}

}  // namespace zorvane::cli
