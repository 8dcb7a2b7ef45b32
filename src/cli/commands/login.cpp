// `login`: sign in to the hosted service (not in this build yet).
#include "cli/commands/login.hpp"

#include "cli/command.hpp"

namespace zorvane::cli::commands {

namespace {

args::Command spec() { return command("login", "Sign in to Zorvane", {origin_arg()}); }

int run(LoginArgs&) { not_available("login"); }

Invocation read(args::Matches& m) { return Invocation(LoginArgs{read_cloud(m)}, run); }

}  // namespace

extern const CommandDef login_command{spec, read};

}  // namespace zorvane::cli::commands
