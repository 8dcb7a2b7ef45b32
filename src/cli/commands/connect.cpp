// `connect`: enroll this installation with the hosted service; the daemon's control link
// picks up the new control.json by itself.
#include "cli/commands/connect.hpp"

#include "async/runtime.hpp"
#include "cli/cloud_commands.hpp"
#include "cli/command.hpp"
#include "cli/output.hpp"
#include "cli/values.hpp"
#include "util/exit.hpp"

namespace zorvane::cli::commands {

namespace connect_cmd {
namespace {

using args::Arg;

// One optional --name text value, shown for the installation in the app, plus the shared origin
// option.
args::Command spec() {
  return command(
      "connect", "Connect this Zorvane installation to your account",
      {text(Arg::option("name", "NAME")).with_help("Name shown for this installation in the app"), origin_arg()});
}

int run(ConnectArgs& args) {
  const daemon_api::paths::DaemonPaths paths = util::or_exit([] { return daemon_api::paths::DaemonPaths::discover(); });
  const std::string label = connection_label(args.name);
  std::unique_ptr<async::Runtime> runtime = start_command_runtime("failed to start connection runtime: ");
  // Blocks this thread until run_connect, given the origin, label and paths, finishes on the
  // runtime; a failure ends the process through or_exit.
  const daemon::control::ControlConfig config = util::or_exit([&] {
    return runtime->block_on([&](async::asio::any_io_executor blocking) {
      return run_connect(args.cloud.origin, label, paths, blocking, cloud_services(blocking));
    });
  });
  // Prints the label and connection id carried by the returned config.
  print_out("\nConnected " + config.label + " (" + config.connection_id + ")\n");
  return 0;
}

// Takes --name first, then read_cloud reads the origin from the same matches.
Invocation read(args::Matches& m) {
  auto name = m.take_one("name");
  return Invocation(ConnectArgs{name, read_cloud(m)}, run);
}

}  // namespace
}  // namespace connect_cmd

// The entry the command table lists: this command's spec and reader.
extern const CommandDef connect_command{connect_cmd::spec, connect_cmd::read};

}  // namespace zorvane::cli::commands
