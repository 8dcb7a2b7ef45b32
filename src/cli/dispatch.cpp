#include "cli/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvane::cli {

namespace {

// The name of a branch for the "not available yet" message.
struct BranchName {
  std::string operator()(const AppArgs&) const { return "app"; }
  std::string operator()(const DesktopArgs&) const { return "desktop"; }
  std::string operator()(const StatusArgs&) const { return "status"; }
  std::string operator()(const LoginArgs&) const { return "login"; }
  std::string operator()(const LogoutArgs&) const { return "logout"; }
  std::string operator()(const ConnectArgs&) const { return "connect"; }
  std::string operator()(const DisconnectArgs&) const { return "disconnect"; }
  std::string operator()(const RunsArgs&) const { return "runs"; }
  std::string operator()(const AuthArgs&) const { return "auth"; }
  std::string operator()(const ClaudeArgs&) const { return "claude"; }
  std::string operator()(const ListArgs&) const { return "list"; }
  std::string operator()(const TerminalArgs&) const { return "terminal"; }
  std::string operator()(const AttachArgs&) const { return "attach"; }
  std::string operator()(const StopArgs&) const { return "stop"; }
  std::string operator()(const DaemonArgs&) const { return "daemon"; }
  std::string operator()(const DaemonHandoffImportArgs&) const { return "daemon-handoff-import"; }
  std::string operator()(const AgentSessionWorkerArgs&) const { return "agent-session-worker"; }
  std::string operator()(const FileWatcherWorkerArgs&) const { return "file-watcher-worker"; }
};

}  // namespace

void exit_error(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

int dispatch(Cli cli) {
  if (!cli.command) exit_error("running a world is not available yet in this build");
  exit_error("the '" + std::visit(BranchName{}, *cli.command) + "' command is not available yet in this build");
}

}  // namespace zorvane::cli
