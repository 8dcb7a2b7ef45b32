// `disconnect`: unlink this installation (not in this build yet).
#include "cli/commands/disconnect.hpp"

#include "cli/command.hpp"

namespace zorvane::cli::commands {

namespace {

args::Command spec() { return command("disconnect", "Disconnect this Zorvane installation"); }

int run(DisconnectArgs&) { not_available("disconnect"); }

Invocation read(args::Matches&) { return Invocation(DisconnectArgs{}, run); }

}  // namespace

extern const CommandDef disconnect_command{spec, read};

}  // namespace zorvane::cli::commands
