// `logout`: sign out of the hosted service (not in this build yet).
#include "cli/commands/logout.hpp"

#include "cli/command.hpp"

namespace zorvane::cli::commands {

namespace {

args::Command spec() { return command("logout", "Sign out of Zorvane"); }

int run(LogoutArgs&) { not_available("logout"); }

Invocation read(args::Matches&) { return Invocation(LogoutArgs{}, run); }

}  // namespace

extern const CommandDef logout_command{spec, read};

}  // namespace zorvane::cli::commands
