// `desktop`: open the desktop app (not in this build yet).
#include "cli/commands/desktop.hpp"

#include "cli/command.hpp"

namespace zorvane::cli::commands {

namespace {

using args::Arg;

args::Command spec() {
  return command("desktop", "Open the Zorvane desktop app for a workspace folder",
                 {path(Arg::positional("root", "ROOT"))
                      .with_default(".")
                      .with_help("Workspace root opened by the desktop workbench")});
}

int run(DesktopArgs&) { not_available("desktop"); }

Invocation read(args::Matches& m) { return Invocation(DesktopArgs{required(m, "root")}, run); }

}  // namespace

extern const CommandDef desktop_command{spec, read};

}  // namespace zorvane::cli::commands
