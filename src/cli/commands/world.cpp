// The world run: the root command's own arguments, read when no command is named.
#include "cli/commands/world.hpp"

#include "cli/command.hpp"
#include "cli/world_run.hpp"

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

int run_world(WorldArgs& args) {
  WorldRunOptions options;
  options.path = args.path;
  options.port = args.port;
  options.record = args.record;
  if (args.record_dir) options.record_dir = *args.record_dir;
  if (args.run_dir) options.run_dir = *args.run_dir;
  if (args.resume) options.resume = *args.resume;
  options.agent = args.agent;
  options.agent_name = args.agent_name;
  options.model = args.model;
  options.agent_version = args.agent_version;
  options.agent_install = args.agent_install;
  if (args.agent_dir) options.agent_dir = *args.agent_dir;
  options.multiplexer = args.multiplexer;
  options.terminal_session = args.terminal_session;
  options.terminal_name = args.terminal_name;
  options.sandbox = args.sandbox;
  return run_default_world(options);
}

}  // namespace zorvane::cli::commands
