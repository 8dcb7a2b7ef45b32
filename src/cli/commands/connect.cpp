// `connect`: link this installation to an account (not in this build yet).
#include "cli/commands/connect.hpp"

#include "cli/command.hpp"
#include "cli/values.hpp"

namespace zorvane::cli::commands {

namespace {

using args::Arg;

args::Command spec() {
  return command(
      "connect", "Connect this Zorvane installation to your account",
      {text(Arg::option("name", "NAME")).with_help("Name shown for this installation in the app"), origin_arg()});
}

int run(ConnectArgs&) { not_available("connect"); }

Invocation read(args::Matches& m) {
  auto name = m.take_one("name");
  return Invocation(ConnectArgs{name, read_cloud(m)}, run);
}

}  // namespace

extern const CommandDef connect_command{spec, read};

}  // namespace zorvane::cli::commands
