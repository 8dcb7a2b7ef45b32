// `file-watcher-worker` (hidden): the process that watches a workspace (not in this build yet).
#include "cli/commands/file_watcher_worker.hpp"

#include "cli/command.hpp"

namespace zorvane::cli::commands {

namespace file_watcher_worker_cmd {
namespace {

args::Command spec() {
  return hidden(command("file-watcher-worker", "", {path(args::Arg::option("root", "ROOT")).as_required()}));
}

int run(FileWatcherWorkerArgs&) { not_available("file-watcher-worker"); }

Invocation read(args::Matches& m) { return Invocation(FileWatcherWorkerArgs{required(m, "root")}, run); }

}  // namespace
}  // namespace file_watcher_worker_cmd

extern const CommandDef file_watcher_worker_command{file_watcher_worker_cmd::spec, file_watcher_worker_cmd::read};

}  // namespace zorvane::cli::commands
