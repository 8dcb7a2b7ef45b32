// `claude`: start a persistent agent (not in this build yet).
#include "cli/commands/claude.hpp"

#include "cli/command.hpp"

namespace zorvane::cli::commands {

namespace {

using args::Arg;

args::Command spec() {
  return command(
      "claude", "Start a persistent Claude agent in Zorvane",
      {path(Arg::positional("path", "PATH")).with_default(".").with_help("Workspace in which Claude should operate"),
       text(Arg::option("name", "NAME")).with_help("Display name shown in Zorvane"),
       text(Arg::option("version", "VERSION")).with_help("Require this exact Claude CLI version"),
       install_policy(Arg::option("install", "INSTALL"))
           .with_default("prompt")
           .with_help("Installation policy for a missing Claude CLI")});
}

int run(ClaudeArgs&) { not_available("claude"); }

Invocation read(args::Matches& m) {
  ClaudeArgs c;
  c.path = required(m, "path");
  c.name = m.take_one("name");
  c.version = m.take_one("version");
  c.install = read_install_policy(m, "install");
  return Invocation(std::move(c), run);
}

}  // namespace

extern const CommandDef claude_command{spec, read};

}  // namespace zorvane::cli::commands
