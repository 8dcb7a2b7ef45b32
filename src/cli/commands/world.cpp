// The world run: the root command's own arguments, read when no command is named.
#include "cli/commands/world.hpp"

#include "cli/command.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

using args::Arg;

std::vector<args::Arg> world_args() {
  return {
      path(Arg::positional("path", "PATH")).with_default("."),
      u16(Arg::option("port", "PORT")).with_short('p').with_default("8080"),
      Arg::flag("record"),
      path(Arg::option("record_dir", "RECORD_DIR")),
      path(Arg::option("run_dir", "RUN_DIR")),
      path(Arg::option("resume", "RESUME")),
      text(Arg::option("agent", "AGENT")),
      text(Arg::option("agent_name", "AGENT_NAME")),
      text(Arg::option("model", "MODEL")),
      text(Arg::option("agent_version", "AGENT_VERSION")).with_help("Require this exact provider CLI version"),
      install_policy(Arg::option("agent_install", "AGENT_INSTALL"))
          .with_default("prompt")
          .with_help("Installation policy for a missing provider CLI"),
      path(Arg::option("agent_dir", "AGENT_DIR")),
      text(Arg::option("multiplexer", "MULTIPLEXER")),
      text(Arg::option("terminal_session", "TERMINAL_SESSION")),
      text(Arg::option("terminal_name", "TERMINAL_NAME")),
      Arg::flag("sandbox"),
  };
}

WorldArgs read_world(args::Matches& m) {
  WorldArgs w;
  w.path = required(m, "path");
  w.port = read_u16(m, "port");
  w.record = flag(m, "record");
  w.record_dir = m.take_one("record_dir");
  w.run_dir = m.take_one("run_dir");
  w.resume = m.take_one("resume");
  w.agent = m.take_one("agent");
  w.agent_name = m.take_one("agent_name");
  w.model = m.take_one("model");
  w.agent_version = m.take_one("agent_version");
  w.agent_install = read_install_policy(m, "agent_install");
  w.agent_dir = m.take_one("agent_dir");
  w.multiplexer = m.take_one("multiplexer");
  w.terminal_session = m.take_one("terminal_session");
  w.terminal_name = m.take_one("terminal_name");
  w.sandbox = flag(m, "sandbox");
  return w;
}

int run_world(WorldArgs&) { util::exit_error("running a world is not available yet in this build"); }

}  // namespace zorvane::cli::commands
