// `app`: serve the web app.
#include "cli/commands/app.hpp"

#include "app/serve.hpp"
#include "cli/cloud_origin.hpp"
#include "cli/command.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace app_cmd {
namespace {

using args::Arg;

// Root defaults to the current directory, port to 4400 and host to 127.0.0.1. no_open is a flag
// with no value.
args::Command spec() {
  return command(
      "app", "Serve the Zorvane web app (run explorer, world viewer, agent panel)",
      {path(Arg::positional("root", "ROOT")).with_default(".").with_help("Workspace root shown by the app Explorer"),
       u16(Arg::option("port", "PORT"))
           .with_short('p')
           .with_default("4400")
           .with_help("Preferred port; tries subsequent ports when it is already in use"),
       text(Arg::option("host", "HOST")).with_default("127.0.0.1"),
       Arg::flag("no_open").with_help("Do not open the browser after starting")});
}

// Serves until app::serve returns. open is the inverse of no_open, and the control origin is
// always the built-in default.
int run(AppArgs& args) {
  std::optional<std::string> failure = app::serve(app::AppServerConfig{
      .root = args.root,
      .host = args.host,
      .port = args.port,
      .open = !args.no_open,
      .default_control_origin = kDefaultControlOrigin,
  });
  // A returned message means failure and becomes the error exit. An empty optional means success
  // with status 0.
  if (failure) util::exit_error(*failure);
  return 0;
}

// Reads the matches in the field order of AppArgs. Port goes through read_u16 because the spec
// declares it with u16.
Invocation read(args::Matches& m) {
  return Invocation(AppArgs{required(m, "root"), read_u16(m, "port"), required(m, "host"), flag(m, "no_open")}, run);
}

}  // namespace
}  // namespace app_cmd

extern const CommandDef app_command{app_cmd::spec, app_cmd::read};

}  // namespace zorvane::cli::commands
