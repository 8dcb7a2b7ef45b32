// `file-watcher-worker` (hidden): the process that watches a workspace for the web app and reports
// its changes as JSON lines (app/workspace/worker.hpp). Its standard input is its lifeline.
#include "cli/commands/file_watcher_worker.hpp"

#include "app/workspace/worker.hpp"
#include "cli/command.hpp"

#include <cstdio>
#include <string>

namespace zorvane::cli::commands {

namespace file_watcher_worker_cmd {
namespace {

args::Command spec() {
  return hidden(command("file-watcher-worker", "", {path(args::Arg::option("root", "ROOT")).as_required()}));
}

int run(FileWatcherWorkerArgs& args) {
  try {
    app::workspace::exit_when_parent_closes_stdin();
    app::workspace::run_worker(args.root);
  } catch (const error::Error& error) {
    std::fputs(("Error: " + std::string(error.what()) + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}

Invocation read(args::Matches& m) { return Invocation(FileWatcherWorkerArgs{required(m, "root")}, run); }

}  // namespace
}  // namespace file_watcher_worker_cmd

extern const CommandDef file_watcher_worker_command{file_watcher_worker_cmd::spec, file_watcher_worker_cmd::read};

}  // namespace zorvane::cli::commands
