// `auth add|list`: coding-provider accounts (not in this build yet).
#include "cli/commands/auth.hpp"

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace zorvane::cli::commands {

namespace {

using args::Arg;

args::Command spec() {
  return nested_required(
      command("auth", "Manage coding-provider accounts"),
      {command("add", "Sign in and add a provider account",
               {Arg::positional("provider", "PROVIDER")
                    .as_required()
                    .with_possible_values({"claude"})
                    .with_help("Provider to sign in to"),
                text(Arg::positional("email", "EMAIL")).with_help("Email address to pre-fill in Claude's login page")}),
       command("list", "List configured provider accounts and their sign-in status",
               {Arg::flag("json").with_help("Print provider accounts as JSON")})});
}

int run(AuthArgs&) { not_available("auth"); }

AuthArgs read_auth(args::Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "add") {
    required(sub, "provider");  // "claude" is the only value the parser lets through
    return {AuthAddArgs{AuthProvider::Claude, sub.take_one("email")}};
  }
  if (name == "list") return {AuthListArgs{flag(sub, "json")}};
  unrecognized(name);
}

Invocation read(args::Matches& m) { return Invocation(read_auth(m), run); }

}  // namespace

extern const CommandDef auth_command{spec, read};

}  // namespace zorvane::cli::commands
